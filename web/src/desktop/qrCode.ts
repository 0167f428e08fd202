// The phone link as a QR symbol drawn on a canvas: modules shaped by their neighbours so that
// runs merge into rounded strokes, finder rings strongly rounded with round centres.
import { encode } from "uqr";

import { fixedColors } from "../shared";

export const qrBoxPx = 168;
export const qrMarginPx = 6;

/** Which corners of a module are rounded: top-left, top-right, bottom-right, bottom-left. */
export type ModuleShape =
  | { kind: "circle" }
  | { kind: "square" }
  | { kind: "rounded"; corners: [boolean, boolean, boolean, boolean] };

/** The shape of a dark module from its dark neighbours above, right, below and left. */
export function moduleShape(up: boolean, right: boolean, down: boolean, left: boolean): ModuleShape {
  const count = [up, right, down, left].filter(Boolean).length;
  if (count === 0) return { kind: "circle" };
  if (count === 1) {
    // Rounded on the free end, the side away from the one neighbour.
    if (up) return { kind: "rounded", corners: [false, false, true, true] };
    if (down) return { kind: "rounded", corners: [true, true, false, false] };
    if (left) return { kind: "rounded", corners: [false, true, true, false] };
    return { kind: "rounded", corners: [true, false, false, true] };
  }
  if (count === 2 && up !== down) {
    // A bend: the outer corner is the one away from both neighbours.
    return {
      kind: "rounded",
      corners: [!up && !left, !up && !right, !down && !right, !down && !left],
    };
  }
  return { kind: "square" };
}

function roundedRect(
  ctx: CanvasRenderingContext2D,
  x: number,
  y: number,
  w: number,
  h: number,
  radii: [number, number, number, number],
) {
  const [tl, tr, br, bl] = radii;
  ctx.moveTo(x + tl, y);
  ctx.lineTo(x + w - tr, y);
  ctx.arcTo(x + w, y, x + w, y + tr, tr);
  ctx.lineTo(x + w, y + h - br);
  ctx.arcTo(x + w, y + h, x + w - br, y + h, br);
  ctx.lineTo(x + bl, y + h);
  ctx.arcTo(x, y + h, x, y + h - bl, bl);
  ctx.lineTo(x, y + tl);
  ctx.arcTo(x, y, x + tl, y, tl);
  ctx.closePath();
}

/** The encoded symbol: dark modules, size n. Fails for links beyond the symbol's capacity. */
export function encodeLink(link: string): { size: number; dark: boolean[][] } {
  const result = encode(link, { ecc: "M", border: 0 });
  return { size: result.size, dark: result.data };
}

export function drawQr(canvas: HTMLCanvasElement, link: string): void {
  const { size, dark } = encodeLink(link);
  const ratio = window.devicePixelRatio || 1;
  canvas.width = Math.round(qrBoxPx * ratio);
  canvas.height = Math.round(qrBoxPx * ratio);
  canvas.style.width = `${qrBoxPx}px`;
  canvas.style.height = `${qrBoxPx}px`;
  const ctx = canvas.getContext("2d");
  if (!ctx) return;
  ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
  ctx.fillStyle = fixedColors.white;
  ctx.fillRect(0, 0, qrBoxPx, qrBoxPx);
  ctx.fillStyle = fixedColors.inkNight;
  const unit = (qrBoxPx - 2 * qrMarginPx) / size;
  const at = (k: number) => qrMarginPx + k * unit;

  const finders = [
    [0, 0],
    [size - 7, 0],
    [0, size - 7],
  ];
  const inFinder = (x: number, y: number) =>
    finders.some(([fx, fy]) => x >= fx! && x < fx! + 7 && y >= fy! && y < fy! + 7);
  const isDark = (x: number, y: number) =>
    x >= 0 && y >= 0 && x < size && y < size && !inFinder(x, y) && dark[y]![x] === true;

  ctx.beginPath();
  for (let y = 0; y < size; y++) {
    for (let x = 0; x < size; x++) {
      if (!isDark(x, y)) continue;
      const shape = moduleShape(isDark(x, y - 1), isDark(x + 1, y), isDark(x, y + 1), isDark(x - 1, y));
      if (shape.kind === "circle") {
        ctx.moveTo(at(x) + unit, at(y) + unit / 2);
        ctx.arc(at(x) + unit / 2, at(y) + unit / 2, unit / 2, 0, Math.PI * 2);
      } else {
        const r = unit / 2;
        const corners = shape.kind === "square" ? [false, false, false, false] : shape.corners;
        // A hair of overlap closes the seams between neighbouring squares.
        roundedRect(ctx, at(x), at(y), unit + 0.02, unit + 0.02, corners.map((round) => (round ? r : 0)) as [number, number, number, number]);
      }
    }
  }
  ctx.fill();

  for (const [fx, fy] of finders) {
    const x = at(fx!);
    const y = at(fy!);
    ctx.beginPath();
    const outer = 7 * unit;
    roundedRect(ctx, x, y, outer, outer, [2.2 * unit, 2.2 * unit, 2.2 * unit, 2.2 * unit]);
    const inner = 5 * unit;
    // The ring: the inner square cut out by drawing it the other way round.
    const ix = x + unit;
    const iy = y + unit;
    const ir = 1.4 * unit;
    ctx.moveTo(ix + ir, iy);
    ctx.arcTo(ix, iy, ix, iy + ir, ir);
    ctx.lineTo(ix, iy + inner - ir);
    ctx.arcTo(ix, iy + inner, ix + ir, iy + inner, ir);
    ctx.lineTo(ix + inner - ir, iy + inner);
    ctx.arcTo(ix + inner, iy + inner, ix + inner, iy + inner - ir, ir);
    ctx.lineTo(ix + inner, iy + ir);
    ctx.arcTo(ix + inner, iy, ix + inner - ir, iy, ir);
    ctx.closePath();
    ctx.fill("evenodd");
    ctx.beginPath();
    ctx.arc(x + 3.5 * unit, y + 3.5 * unit, 1.5 * unit, 0, Math.PI * 2);
    ctx.fill();
  }
}

/** One renderer per opening: made with the first link, told new data when the link changes. */
export function createQrRenderer(canvas: HTMLCanvasElement): { update: (link: string) => boolean } {
  let shown: string | null = null;
  return {
    update(link) {
      if (link === shown) return true;
      try {
        drawQr(canvas, link);
        shown = link;
        return true;
      } catch {
        shown = null;
        return false;
      }
    },
  };
}
