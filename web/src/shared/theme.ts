// Script-side maps of the theme, for values that scripts set as inline styles or hand to a drawing
// library. Each entry is the text that references the custom property.
import {
  colorTokens,
  commonSurfaceAliases,
  motionTokens,
  radiusTokens,
  spaceTokens,
} from "./tokens";

function references(prefix: string, names: Iterable<string>): Readonly<Record<string, string>> {
  const map: Record<string, string> = {};
  for (const name of names) map[name] = `var(--${prefix}${name})`;
  return Object.freeze(map);
}

export const themeVars = Object.freeze({
  color: references("color-", Object.keys(colorTokens)),
  motion: references("motion-", Object.keys(motionTokens)),
  space: references("space-", Object.keys(spaceTokens)),
  radius: references("radius-", Object.keys(radiusTokens)),
});

export const surfaceVars = references("", [...Object.keys(commonSurfaceAliases), "mute", "mono"]);

/** Literal colours for places that cannot resolve custom properties (the QR code). */
export const fixedColors = Object.freeze({
  inkNight: "#17181f",
  white: "#ffffff",
});
