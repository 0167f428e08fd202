// The program's icons, drawn on a 24-unit grid with 1.5-unit rounded outlines. Outlines are
// stroked in the current colour with a stroke that keeps its width at every icon size; solid
// shapes are filled in the current colour (and stroked too where their corners are rounded).

export interface Glyph {
  viewBox: string;
  stroke: number;
  body: string;
}

const outline = 'stroke="currentColor" vector-effect="non-scaling-stroke"';

/** Adds the outline attributes to every shape of the markup. */
const stroked = (shapes: string) => shapes.replace(/<(\w+) /g, `<$1 ${outline} `);
/** Filled shapes; `rounded` also strokes them so that their corners come out round. */
const filled = (shapes: string, rounded = true) =>
  shapes.replace(/<(\w+) /g, `<$1 fill="currentColor" ${rounded ? outline + " " : ""}`);

const glyph = (body: string): Glyph => ({ viewBox: "0 0 24 24", stroke: 1.5, body });

const circle = '<circle cx="12" cy="12" r="9.25"/>';
const gear =
  "M19.18 10.22 21.5 10.65 21.5 13.35 19.18 13.78 18.34 15.82 19.68 17.76 17.76 19.68 " +
  "15.82 18.34 13.78 19.18 13.35 21.5 10.65 21.5 10.22 19.18 8.18 18.34 6.24 19.68 4.32 17.76 " +
  "5.66 15.82 4.82 13.78 2.5 13.35 2.5 10.65 4.82 10.22 5.66 8.18 4.32 6.24 6.24 4.32 8.18 5.66 " +
  "10.22 4.82 10.65 2.5 13.35 2.5 13.78 4.82 15.82 5.66 17.76 4.32 19.68 6.24 18.34 8.18Z";

export const iconSet = {
  add: glyph(stroked('<path d="M12 5v14M5 12h14"/>')),
  back: glyph(stroked('<path d="m15 18-6-6 6-6"/>')),
  forward: glyph(stroked('<path d="m9 18 6-6-6-6"/>')),
  expand: glyph(stroked('<path d="m6 9 6 6 6-6"/>')),
  collapse: glyph(stroked('<path d="m18 15-6-6-6 6"/>')),
  chevronsLeft: glyph(stroked('<path d="m11 17-5-5 5-5M18 17l-5-5 5-5"/>')),
  chevronsRight: glyph(stroked('<path d="m13 17 5-5-5-5M6 17l5-5-5-5"/>')),
  selectToggle: glyph(stroked('<path d="m7 15 5 5 5-5M7 9l5-5 5 5"/>')),
  close: glyph(stroked('<path d="M18 6 6 18M6 6l12 12"/>')),
  check: glyph(stroked('<path d="M20 6 9 17l-5-5"/>')),
  checkStrong: glyph(filled('<path d="m9.2 18.4-5.9-5.9 2.4-2.4 3.5 3.5 9.1-9.1 2.4 2.4Z"/>')),
  minus: glyph(stroked('<path d="M5 12h14"/>')),
  minusStrong: glyph(filled('<rect x="4.5" y="10.25" width="15" height="3.5" rx="1.5"/>')),
  calendar: glyph(
    stroked('<rect x="3.5" y="5" width="17" height="16" rx="2.5"/><path d="M8 3v4M16 3v4M3.5 10h17"/>'),
  ),
  copy: glyph(
    stroked(
      '<rect x="8.5" y="8.5" width="12.5" height="12.5" rx="2.5"/>' +
        '<path d="M15.5 8.5V6A2.5 2.5 0 0 0 13 3.5H6A2.5 2.5 0 0 0 3.5 6v7A2.5 2.5 0 0 0 6 15.5h2.5"/>',
    ),
  ),
  edit: glyph(
    stroked('<path d="M16.9 3.6a2.4 2.4 0 0 1 3.5 3.5L8 19.5 3.5 20.5l1-4.5Z"/><path d="m14.5 6 3.5 3.5"/>'),
  ),
  error: glyph(stroked(`${circle}<path d="m15 9-6 6M9 9l6 6"/>`)),
  success: glyph(stroked(`${circle}<path d="m8.5 12.5 2.5 2.5 4.5-5"/>`)),
  warning: glyph(
    stroked(
      '<path d="M10.3 4.2 2.6 17.6A2 2 0 0 0 4.3 20.6h15.4a2 2 0 0 0 1.7-3L13.7 4.2a2 2 0 0 0-3.4 0Z"/>' +
        '<path d="M12 9.5v4M12 17h.01"/>',
    ),
  ),
  info: glyph(stroked(`${circle}<path d="M12 16.5v-5M12 8h.01"/>`)),
  file: glyph(
    stroked(
      '<path d="M14 2.5H6.5a2 2 0 0 0-2 2v15a2 2 0 0 0 2 2h11a2 2 0 0 0 2-2V8Z"/>' +
        '<path d="M14 2.5V8h5.5M8.5 13h7M8.5 17h7"/>',
    ),
  ),
  folder: glyph(
    stroked('<path d="M3 7.5A2.5 2.5 0 0 1 5.5 5h3.7l2.3 2.5h7A2.5 2.5 0 0 1 21 10v7.5a2.5 2.5 0 0 1-2.5 2.5h-13A2.5 2.5 0 0 1 3 17.5Z"/>'),
  ),
  upload: glyph(
    stroked('<path d="M20.5 15v3.5a2.5 2.5 0 0 1-2.5 2.5H6a2.5 2.5 0 0 1-2.5-2.5V15"/><path d="m16.5 8-4.5-4.5L7.5 8M12 3.5V15"/>'),
  ),
  hide: glyph(
    stroked(
      '<path d="M9.9 5.2A9.8 9.8 0 0 1 12 5c6.5 0 10 7 10 7a17 17 0 0 1-2.2 3.1M6.6 6.6A17 17 0 0 0 2 12s3.5 7 10 7a9.7 9.7 0 0 0 5.4-1.6"/>' +
        '<path d="M9.9 9.9a3 3 0 0 0 4.2 4.2M3 3l18 18"/>',
    ),
  ),
  show: glyph(
    stroked('<path d="M2 12s3.5-7 10-7 10 7 10 7-3.5 7-10 7S2 12 2 12Z"/><circle cx="12" cy="12" r="3"/>'),
  ),
  menu: glyph(stroked('<path d="M4 6.5h16M4 12h16M4 17.5h16"/>')),
  more: glyph(
    filled('<circle cx="5" cy="12" r="1.4"/><circle cx="12" cy="12" r="1.4"/><circle cx="19" cy="12" r="1.4"/>', false),
  ),
  search: glyph(stroked('<circle cx="11" cy="11" r="6.75"/><path d="m20.5 20.5-4.7-4.7"/>')),
  settings: glyph(stroked(`<path d="${gear}"/><circle cx="12" cy="12" r="3"/>`)),
  sun: glyph(
    stroked(
      '<circle cx="12" cy="12" r="4"/>' +
        '<path d="M12 2.5v2M12 19.5v2M4.9 4.9l1.4 1.4M17.7 17.7l1.4 1.4M2.5 12h2M19.5 12h2M4.9 19.1l1.4-1.4M17.7 6.3l1.4-1.4"/>',
    ),
  ),
  moon: glyph(stroked('<path d="M20.5 13.2A8.5 8.5 0 1 1 10.8 3.5a6.6 6.6 0 0 0 9.7 9.7Z"/>')),
  offline: glyph(
    stroked(
      '<path d="M1.8 8.8a15.5 15.5 0 0 1 20.4 0M5 12.4a10.5 10.5 0 0 1 14 0M8.4 15.9a5.5 5.5 0 0 1 7.2 0M12 19.5h.01M3 3l18 18"/>',
    ),
  ),
  play: glyph(filled('<path d="M7.5 4.8v14.4a.8.8 0 0 0 1.2.7l11-7.2a.8.8 0 0 0 0-1.4l-11-7.2a.8.8 0 0 0-1.2.7Z"/>')),
  pause: glyph(
    filled('<rect x="6" y="4.5" width="4" height="15" rx="1.2"/><rect x="14" y="4.5" width="4" height="15" rx="1.2"/>'),
  ),
  stop: glyph(filled('<rect x="5.5" y="5.5" width="13" height="13" rx="2.5"/>')),
  skipBack: glyph(filled('<path d="M11.5 6.5v11L3.5 12Z"/><path d="M20.5 6.5v11l-8-5.5Z"/>')),
  skipForward: glyph(filled('<path d="M12.5 6.5v11l8-5.5Z"/><path d="M3.5 6.5v11l8-5.5Z"/>')),
  qr: glyph(
    stroked(
      '<rect x="3.5" y="3.5" width="6.5" height="6.5" rx="1.5"/><rect x="14" y="3.5" width="6.5" height="6.5" rx="1.5"/>' +
        '<rect x="3.5" y="14" width="6.5" height="6.5" rx="1.5"/><path d="M14 14h2.5M20.5 14v.01M14 17.5v3M17.5 20.5h3M17.5 17h.01"/>',
    ),
  ),
  tv: glyph(stroked('<rect x="2.5" y="7" width="19" height="13.5" rx="2.5"/><path d="m16.5 2.5-4.5 4.5-4.5-4.5"/>')),
} satisfies Record<string, Glyph>;

export type IconName = keyof typeof iconSet;
