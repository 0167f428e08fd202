// The design tokens of both pages. The shared stylesheet's token blocks are generated from these
// tables at build time (build/tokensCss.ts), and the script-side maps of theme.ts read them too,
// so a token's name exists in one place only.

const both = (value: string) => [value, value] as const;

/** Colour tokens: short name (without "--color-") → [dark value, light value]; `both` where the light theme keeps the dark value. */
export const colorTokens: Record<string, readonly [dark: string, light: string]> = {
  // Surfaces and lines
  page: ["oklch(16.5% .014 275)", "oklch(97% .007 95)"],
  surface: ["oklch(20.5% .016 275)", "oklch(99.4% .003 95)"],
  "surface-hover": ["oklch(24% .018 275)", "oklch(94.8% .008 95)"],
  border: ["oklch(28.5% .018 275)", "oklch(90% .008 90)"],
  "line-strong": ["oklch(34% .02 278)", "oklch(84% .01 95)"],
  "hairline-white-5": ["#ffffff0d", "#8080a024"],
  "hairline-white-6": ["#ffffff0f", "#8080a029"],
  // Text
  text: ["oklch(96.5% .008 285)", "oklch(25% .02 275)"],
  "text-secondary": ["oklch(75% .02 285)", "oklch(45% .02 275)"],
  "text-tertiary": ["#93939f", "oklch(52% .014 275)"],
  "text-tertiary-strong": ["var(--color-text-tertiary)", "oklch(52% .014 275)"],
  // Accent (the beam colour)
  beam: ["oklch(88% .06 285)", "oklch(52% .17 278)"],
  "beam-strong": ["oklch(92% .045 285)", "oklch(46% .16 278)"],
  "beam-ink": ["oklch(18% .02 280)", "oklch(98% .008 280)"],
  "beam-soft": ["oklch(27% .03 285)", "oklch(94.5% .025 280)"],
  "beam-line": ["#c9cdff80", "oklch(52% .17 278/.75)"],
  "beam-soft-bg": ["oklch(27% .03 285)", "oklch(94.5% .025 280)"],
  "beam-soft-border": ["#c9cdff80", "oklch(52% .17 278/.75)"],
  // States
  success: ["oklch(78% .12 160)", "oklch(50% .13 155)"],
  warning: ["oklch(82% .11 85)", "oklch(62% .13 80)"],
  error: ["oklch(75% .13 25)", "oklch(57% .17 25)"],
  info: ["oklch(80% .09 235)", "oklch(55% .15 235)"],
  "on-danger": ["#000", "#fff"],
  "ok-soft-bg": ["oklch(78% .12 160/.1)", "oklch(60% .13 155/.1)"],
  "ok-soft-border": ["oklch(78% .12 160/.35)", "oklch(60% .13 155/.35)"],
  "warning-soft-bg": ["oklch(82% .11 85/.1)", "oklch(62% .13 80/.12)"],
  "warning-border": ["oklch(82% .11 85/.35)", "oklch(62% .13 80/.35)"],
  "error-soft-bg": ["oklch(75% .13 25/.1)", "oklch(57% .17 25/.1)"],
  "error-border": ["oklch(75% .13 25/.35)", "oklch(57% .17 25/.35)"],
  // Controls and primary buttons
  "control-border": ["oklch(34% .02 278)", "oklch(60% .01 95)"],
  "control-active": ["oklch(24% .018 275)", "oklch(94.8% .008 95)"],
  "button-start": ["#fff", "oklch(56% .175 278)"],
  "button-end": ["#d9dcff", "oklch(46% .155 278)"],
  "button-ink": ["oklch(18% .02 280)", "oklch(98% .008 280)"],
  "btn-glow": ["0 6px 28px #c9cdff47", "0 6px 24px oklch(52% .17 278/.32)"],
  // Overlays, shadows and the page glow
  black: both("#000"),
  "overlay-black-50": both("#00000080"),
  scrim: ["#090a109e", "#1816266b"],
  beamfx: [
    "radial-gradient(1100px 700px at -8% -18%, #ffffff0e, transparent 60%)",
    "radial-gradient(1100px 700px at -8% -18%, oklch(60% .1 278/.05), transparent 60%)",
  ],
  "modal-shadow": both("0 2px 6px #08081033, 0 24px 60px #0808104d"),
  "menu-shadow": ["0 12px 34px #08081038", "0 12px 34px #08081029"],
  // Posters and artwork
  "poster-placeholder": both("linear-gradient(160deg, #23273a, #12141d)"),
  "poster-title": both("#fffffff0"),
  "poster-glow": [
    "0 0 0 1.5px oklch(88% .06 285), 0 14px 34px #c9cdff4d",
    "0 0 0 1.5px oklch(52% .17 278), 0 14px 34px oklch(52% .17 278/.35)",
  ],
  "poster-sheen-white-11": both("#ffffff1c"),
  "poster-sheen-white-13": both("#ffffff21"),
  "cover-scrim": both("linear-gradient(0deg, #08080e85, transparent 42%)"),
  "cover-border": both("#8080a024"),
  "episode-overlay": both("#0a0b119e"),
  "art-title-shadow": both("0 1px 8px #00000059"),
  "art-fallback": both("#05060a"),
  "tile-night-1": both("#0e0f16"),
  "tile-night-2": both("#1c1e2e"),
  "playdot-icon": ["oklch(18% .02 280)", "oklch(98% .008 280)"],
  "playdot-shadow": ["0 6px 28px #c9cdff47", "0 6px 24px oklch(52% .17 278/.32)"],
  "nowart-sheen": both("#ffffff1f"),
  // Panels of the title, cast, folder and phone-link views
  "fact-bg": ["oklch(20.5% .016 275)", "oklch(99.4% .003 95)"],
  "drop-bg": ["oklch(20.5% .016 275)", "oklch(99.4% .003 95)"],
  "drop-over-bg": ["oklch(24% .018 275)", "oklch(94.5% .025 280)"],
  "playback-bg": ["oklch(20.5% .016 275)", "oklch(99.4% .003 95)"],
  "playback-border": ["oklch(28.5% .018 275)", "oklch(90% .008 90)"],
  "cast-ready-bg": ["oklch(27% .03 285)", "oklch(94.5% .025 280)"],
  "cast-ready-border": ["#c9cdff80", "oklch(52% .17 278/.75)"],
  "npart-hover-border": ["#c9cdff80", "oklch(52% .17 278/.75)"],
  "ep-cur-border": ["oklch(88% .06 285)", "oklch(52% .17 278)"],
  "nowbar-shadow": ["0 10px 30px #08081047", "0 10px 30px #08081029"],
  "knob-fill": ["oklch(92% .045 285)", "oklch(46% .16 278)"],
  "knob-glow": ["0 0 10px oklch(88% .06 285)", "0 0 10px oklch(52% .17 278)"],
  "qr-card": both("#fff"),
  "qr-shadow": ["0 10px 30px #0000002e", "0 10px 30px #0000001f"],
};

/** Timing tokens (theme independent): short name (without "--motion-") → value. */
export const motionTokens: Record<string, string> = {
  touch: ".12s",
  state: ".15s",
  panel: ".28s",
  skeleton: "1.2s",
  "ease-swift": "cubic-bezier(.15,.8,.18,1)",
  "ease-breeze": "cubic-bezier(.18,.76,.2,1)",
  "ease-glide": "cubic-bezier(.21,.73,.23,1)",
};

function range(from: number, to: number, step: number): number[] {
  const out: number[] = [];
  for (let n = from; n <= to; n += step) out.push(n);
  return out;
}

const spaceSteps = [
  25,
  50,
  75,
  ...range(100, 400, 25),
  ...range(450, 900, 50),
  ...range(1000, 1500, 100),
  2000,
  2300,
  2400,
];

/** Spacing tokens: "--space-N" is N ÷ 25 pixels; N is written with at least three digits. */
export const spaceTokens: Record<string, string> = Object.fromEntries(
  spaceSteps.map((n) => [String(n).padStart(3, "0"), `${n / 25}px`]),
);

/** Radius tokens (theme independent): short name (without "--radius-") → value. */
export const radiusTokens: Record<string, string> = {
  track: "2px",
  skeleton: "5px",
  badge: "6px",
  select: "7px",
  small: "8px",
  compact: "10px",
  control: "12px",
  media: "14px",
  frame: "16px",
  hero: "18px",
  panel: "20px",
  pill: "999px",
};

/** The short aliases that both page stylesheets declare, alias → token it points at. */
export const commonSurfaceAliases: Record<string, string> = {
  void: "--color-page",
  room: "--color-surface",
  wall: "--color-surface-hover",
  line: "--color-border",
  "line-strong": "--color-line-strong",
  ink: "--color-text",
  dim: "--color-text-secondary",
  beam: "--color-beam",
  "beam-strong": "--color-beam-strong",
  "beam-ink": "--color-beam-ink",
  "beam-soft": "--color-beam-soft",
  "beam-line": "--color-beam-line",
  ok: "--color-success",
  warn: "--color-warning",
  err: "--color-error",
};

/** `--mute` names a different token on each page; both resolve to the same colour. */
export const muteAlias = {
  desktop: "--color-text-tertiary-strong",
  mobile: "--color-text-tertiary",
} as const;

export const monoFontStack = 'ui-monospace, "SF Mono", Menlo, monospace';
