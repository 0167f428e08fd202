import { readFileSync } from "node:fs";
import { resolve } from "node:path";

import { describe, expect, it } from "vitest";

import { tokensCss } from "../../build/tokensCss";
import { fixedColors, surfaceVars, themeVars } from "./theme";
import { colorTokens, commonSurfaceAliases, monoFontStack, muteAlias, spaceTokens } from "./tokens";

const css = tokensCss();

/** The declarations of the first block with exactly this selector (inside `scope` when given). */
function declarations(selector: string, scope = css): Map<string, string> {
  const start = scope.indexOf(`${selector} {`);
  if (start < 0) throw new Error(`no block ${selector}`);
  const body = scope.slice(scope.indexOf("{", start) + 1, scope.indexOf("}", start));
  const map = new Map<string, string>();
  for (const line of body.split(";")) {
    const colon = line.indexOf(":");
    if (colon > 0) map.set(line.slice(0, colon).trim(), line.slice(colon + 1).trim());
  }
  return map;
}

describe("theme tokens", () => {
  const darkRoot = declarations(":root", css.slice(css.indexOf(":root {\n  color-scheme")));
  const dark = declarations(':root[data-theme="dark"]');
  const light = declarations(':root[data-theme="light"]');
  const system = declarations(":root", css.slice(css.indexOf("@media (prefers-color-scheme: light)")));

  it("declare every colour on the root, for each attribute value and for a light system", () => {
    expect(darkRoot).toEqual(dark);
    expect(light).toEqual(system);
    expect(dark.get("color-scheme")).toBe("dark");
    expect(light.get("color-scheme")).toBe("light");
    for (const [name, [darkValue, lightValue]] of Object.entries(colorTokens)) {
      expect(dark.get(`--color-${name}`)).toBe(darkValue);
      expect(light.get(`--color-${name}`)).toBe(lightValue);
    }
  });

  it("hold the values of both themes", () => {
    expect(dark.get("--color-page")).toBe("oklch(16.5% .014 275)");
    expect(light.get("--color-page")).toBe("oklch(97% .007 95)");
    expect(light.get("--color-black")).toBe("#000");
    expect(dark.get("--color-beam-line")).toBe("#c9cdff80");
  });

  it("give spacing in 25ths of a pixel and shared timings and radii", () => {
    const root = declarations(":root");
    expect(root.get("--space-025")).toBe("1px");
    expect(root.get("--space-100")).toBe("4px");
    expect(root.get("--space-450")).toBe("18px");
    expect(root.get("--space-2400")).toBe("96px");
    expect(root.get("--motion-panel")).toBe(".28s");
    expect(root.get("--radius-pill")).toBe("999px");
    expect(Object.keys(spaceTokens)).toHaveLength(3 + 13 + 10 + 6 + 3);
    expect(root.has("--space-2100")).toBe(false);
  });
});

describe("script-side maps", () => {
  it("reference the tokens by short name", () => {
    expect(themeVars.space["450"]).toBe("var(--space-450)");
    expect(themeVars.color["poster-placeholder"]).toBe("var(--color-poster-placeholder)");
    expect(themeVars.motion["ease-swift"]).toBe("var(--motion-ease-swift)");
    expect(themeVars.radius.panel).toBe("var(--radius-panel)");
    expect(surfaceVars.dim).toBe("var(--dim)");
    expect(surfaceVars.mute).toBe("var(--mute)");
    expect(fixedColors).toEqual({ inkNight: "#17181f", white: "#ffffff" });
  });

  it("gives 18px for the space entry 450 as an inline style", () => {
    document.documentElement.style.setProperty("--space-450", spaceTokens["450"]!);
    const box = document.createElement("div");
    box.style.paddingLeft = themeVars.space["450"]!;
    document.body.append(box);
    expect(box.style.paddingLeft).toBe("var(--space-450)");
    expect(
      getComputedStyle(document.documentElement).getPropertyValue("--space-450").trim(),
    ).toBe("18px");
    box.remove();
  });
});

describe("page stylesheets", () => {
  const read = (path: string) => readFileSync(resolve(import.meta.dirname, path), "utf8");
  const pageRoot = declarations(":root", read("styles/page.css"));

  it("declare the short aliases that the scripts name", () => {
    for (const [alias, token] of Object.entries(commonSurfaceAliases)) {
      expect(pageRoot.get(`--${alias}`), alias).toBe(`var(${token})`);
    }
    expect(pageRoot.get("--mono")).toBe(monoFontStack);
  });

  it("point --mute at tokens of the same colour in both themes", () => {
    expect(declarations(":root", read("../desktop/desktop.css")).get("--mute")).toBe(
      `var(${muteAlias.desktop})`,
    );
    expect(declarations(":root", read("../mobile/mobile.css")).get("--mute")).toBe(
      `var(${muteAlias.mobile})`,
    );
    const [strongDark, strongLight] = colorTokens["text-tertiary-strong"]!;
    const [plainDark, plainLight] = colorTokens["text-tertiary"]!;
    expect(strongDark).toBe("var(--color-text-tertiary)");
    expect(strongLight).toBe(plainLight);
    expect(plainDark).toBe("#93939f");
  });
});
