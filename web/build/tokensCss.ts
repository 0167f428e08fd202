import type { Plugin } from "vite";

import { colorTokens, motionTokens, radiusTokens, spaceTokens } from "../src/shared/tokens.ts";

type Declarations = Array<[name: string, value: string]>;

function block(selector: string, declarations: Declarations): string {
  const body = declarations.map(([name, value]) => `  ${name}: ${value};`).join("\n");
  return `${selector} {\n${body}\n}\n`;
}

function colors(scheme: "dark" | "light"): Declarations {
  const index = scheme === "dark" ? 0 : 1;
  return [
    ["color-scheme", scheme],
    ...Object.entries(colorTokens).map(([name, values]): [string, string] => [
      `--color-${name}`,
      values[index],
    ]),
  ];
}

function prefixed(prefix: string, tokens: Record<string, string>): Declarations {
  return Object.entries(tokens).map(([name, value]) => [`--${prefix}-${name}`, value]);
}

/**
 * The token blocks of the shared stylesheet. The attribute selectors outrank the plain root
 * selector of the system-preference block by specificity, so an explicit choice always wins and
 * any other attribute value falls back to the system preference.
 */
export function tokensCss(): string {
  return [
    block(":root", [
      ...prefixed("motion", motionTokens),
      ...prefixed("space", spaceTokens),
      ...prefixed("radius", radiusTokens),
    ]),
    block(":root", colors("dark")),
    block(':root[data-theme="dark"]', colors("dark")),
    block(':root[data-theme="light"]', colors("light")),
    `@media (prefers-color-scheme: light) {\n${block(":root", colors("light"))}}\n`,
  ].join("\n");
}

export const tokensModuleId = "virtual:theme-tokens.css";
const resolvedId = "\0theme-tokens.css";

/** Serves the generated token blocks as the CSS module `virtual:theme-tokens.css`. */
export function themeTokensPlugin(): Plugin {
  return {
    name: "movanith-theme-tokens",
    resolveId(id) {
      return id === tokensModuleId ? resolvedId : undefined;
    },
    load(id) {
      return id === resolvedId ? tokensCss() : undefined;
    },
  };
}
