// The icon renderer, the icon components of both pages and the UI kit's icon slots.
import { type JSX, splitProps } from "solid-js";

import { type Glyph, type IconName, iconSet } from "./glyphs";

export { type Glyph, type IconName, iconSet } from "./glyphs";

/** Size roles of the icon renderer, in pixels. */
export const iconSizes = { inline: 13, row: 16, lead: 20, button: 21, nav: 21 } as const;
export type IconSizeRole = keyof typeof iconSizes;

/** A role name, a number of pixels, or any CSS length. */
export type IconSize = IconSizeRole | number | string;

const round4 = (value: number) => Math.round(value * 1e4) / 1e4;

/** The pixels of a role name or a number; nothing for a CSS length. */
function sizePixels(size: IconSize | undefined): number | undefined {
  if (typeof size === "number") return size;
  if (typeof size === "string" && Object.hasOwn(iconSizes, size)) {
    return iconSizes[size as IconSizeRole];
  }
  return undefined;
}

/** The icon's width and height as a CSS length; no size follows the surrounding text. */
export function iconDimension(size: IconSize | undefined): string {
  const pixels = sizePixels(size);
  if (pixels !== undefined) return `${pixels}px`;
  return size === undefined || size === "" ? "1em" : String(size);
}

/**
 * The stroke width that keeps outlines at the same visual weight at every size: the larger of
 * size × stroke ÷ viewBox width and 0.085em scaled by stroke ÷ 1.5.
 */
export function iconStrokeWidth(glyph: Glyph, size: IconSize | undefined, stroke?: number): string {
  const width = Number(glyph.viewBox.trim().split(/[\s,]+/)[2]);
  const w = Number.isFinite(width) && width > 0 ? width : 24;
  const s = stroke ?? glyph.stroke ?? 1.5;
  const floor = `${round4((0.085 * s) / 1.5)}em`;
  const pixels = sizePixels(size);
  const scaled =
    pixels !== undefined
      ? `${round4((pixels * s) / w)}px`
      : `calc(${iconDimension(size)} * ${round4(s / w)})`;
  return `max(${scaled}, ${floor})`;
}

export interface IconProps {
  glyph: Glyph;
  size?: IconSize;
  stroke?: number;
  class?: string;
  style?: JSX.CSSProperties;
  title?: string;
}

// Each glyph's shapes are parsed once and cloned for every icon: a grid of cards each with an
// icon would otherwise parse the same markup once per card.
const parsedGlyphs = new Map<string, Element>();

function glyphShapes(body: string): Node[] {
  let parsed = parsedGlyphs.get(body);
  if (!parsed) {
    parsed = document.createElementNS("http://www.w3.org/2000/svg", "svg");
    parsed.innerHTML = body;
    parsedGlyphs.set(body, parsed);
  }
  return Array.from(parsed.childNodes, (shape) => shape.cloneNode(true));
}

/** An SVG of one constant glyph; a title becomes its accessible name, else it is hidden. */
export function Icon(props: IconProps): JSX.Element {
  const dimension = () => iconDimension(props.size);
  return (
    <svg
      xmlns="http://www.w3.org/2000/svg"
      viewBox={props.glyph.viewBox}
      fill="none"
      stroke-linecap="round"
      stroke-linejoin="round"
      class={props.class}
      style={{
        width: dimension(),
        height: dimension(),
        "stroke-width": iconStrokeWidth(props.glyph, props.size, props.stroke),
        ...props.style,
      }}
      role={props.title ? "img" : undefined}
      aria-label={props.title || undefined}
      aria-hidden={props.title ? undefined : "true"}
    >
      {glyphShapes(props.glyph.body)}
    </svg>
  );
}

export interface IconComponentProps {
  size?: IconSize;
  mediaSize?: IconSize;
  role?: IconSizeRole;
  class?: string;
}

function iconComponent(name: IconName) {
  return (props: IconComponentProps): JSX.Element => {
    const [local] = splitProps(props, ["size", "mediaSize", "role", "class"]);
    return (
      <Icon
        glyph={iconSet[name]}
        size={local.mediaSize ?? local.size ?? local.role}
        class={local.class}
        style={{ "flex-shrink": 0 }}
      />
    );
  };
}

export const SearchIcon = iconComponent("search");
export const QrIcon = iconComponent("qr");
export const SettingsIcon = iconComponent("settings");
export const TvIcon = iconComponent("tv");
export const CloseIcon = iconComponent("close");
export const BackIcon = iconComponent("back");
export const PlayIcon = iconComponent("play");
export const CheckIcon = iconComponent("check");
export const CopyIcon = iconComponent("copy");
export const InfoIcon = iconComponent("info");
export const FolderIcon = iconComponent("folder");
export const PauseIcon = iconComponent("pause");
export const StopIcon = iconComponent("stop");
export const SkipBackIcon = iconComponent("skipBack");
export const SkipForwardIcon = iconComponent("skipForward");
export const ExpandIcon = iconComponent("expand");
export const SunIcon = iconComponent("sun");
export const MoonIcon = iconComponent("moon");
export const OfflineIcon = iconComponent("offline");

/** The glyphs that the UI kit draws for its own controls, by the kit's slot names. */
export const iconSlots: Readonly<Record<string, Glyph>> = Object.freeze({
  calendar: iconSet.calendar,
  check: iconSet.check,
  checkStrong: iconSet.checkStrong,
  chevronDown: iconSet.expand,
  chevronLeft: iconSet.back,
  chevronRight: iconSet.forward,
  chevronUp: iconSet.collapse,
  chevronsLeft: iconSet.chevronsLeft,
  chevronsRight: iconSet.chevronsRight,
  chevronsUpDown: iconSet.selectToggle,
  circleCheck: iconSet.success,
  circleX: iconSet.error,
  file: iconSet.file,
  info: iconSet.info,
  menu: iconSet.menu,
  minus: iconSet.minus,
  minusStrong: iconSet.minusStrong,
  moreHorizontal: iconSet.more,
  pencil: iconSet.edit,
  plus: iconSet.add,
  search: iconSet.search,
  triangleAlert: iconSet.warning,
  upload: iconSet.upload,
  x: iconSet.close,
  eye: iconSet.show,
  eyeOff: iconSet.hide,
});
