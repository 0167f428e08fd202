import type { JSX } from "solid-js";
import { Icon, type Glyph } from "../shared/icons";

// The glyphs the kit draws for its own controls. The page hands them over once at start,
// so the kit never depends on one page's icon set.
export const kitIconSlots = [
  "chevronDown",
  "chevronUp",
  "chevronLeft",
  "chevronRight",
  "chevronsLeft",
  "chevronsRight",
  "chevronsUpDown",
  "check",
  "checkStrong",
  "pencil",
  "minus",
  "minusStrong",
  "plus",
  "x",
  "menu",
  "eye",
  "eyeOff",
  "calendar",
  "upload",
  "file",
  "search",
  "info",
  "circleCheck",
  "triangleAlert",
  "circleX",
  "moreHorizontal",
] as const;

export type KitIconSlot = (typeof kitIconSlots)[number];
export type KitIconMap = Record<KitIconSlot, Glyph>;

let registry: Readonly<KitIconMap> | undefined;

// Registers the kit's glyphs. Called once by each page before anything renders; a map that
// lacks a slot is refused with every missing name, and the map can never be swapped later.
export function defineIcons(icons: Partial<Record<string, Glyph>>): void {
  const missing = kitIconSlots.filter((slot) => icons[slot] == null);
  if (missing.length > 0) {
    throw new Error(`defineIcons: missing icon slots: ${missing.join(", ")}`);
  }
  if (registry !== undefined) {
    if (kitIconSlots.every((slot) => registry![slot] === icons[slot])) return;
    throw new Error("defineIcons: the kit icons are already registered and cannot change");
  }
  const copy = {} as KitIconMap;
  for (const slot of kitIconSlots) copy[slot] = icons[slot]!;
  registry = Object.freeze(copy);
}

export function kitGlyph(slot: KitIconSlot): Glyph {
  if (registry === undefined) {
    throw new Error(
      `Kit icon "${slot}" drawn before registration: call defineIcons(iconSlots) at page start`,
    );
  }
  return registry[slot];
}

export interface KitIconProps {
  slot: KitIconSlot;
  size?: number | string;
  class?: string;
  style?: JSX.CSSProperties;
}

export function KitIcon(props: KitIconProps): JSX.Element {
  return <Icon glyph={kitGlyph(props.slot)} size={props.size} class={props.class} style={props.style} />;
}
