import { render } from "@solidjs/testing-library";
import { describe, expect, it } from "vitest";

import {
  Icon,
  iconDimension,
  iconSet,
  iconSizes,
  iconSlots,
  iconStrokeWidth,
  PlayIcon,
  SearchIcon,
} from "./icons";

const kitSlots = [
  "chevronDown", "chevronUp", "chevronLeft", "chevronRight", "chevronsLeft", "chevronsRight",
  "chevronsUpDown", "check", "checkStrong", "pencil", "minus", "minusStrong", "plus", "x", "menu",
  "eye", "eyeOff", "calendar", "upload", "file", "search", "info", "circleCheck", "triangleAlert",
  "circleX", "moreHorizontal",
];

function svgOf(element: () => Element) {
  const { container, unmount } = render(element as never);
  const svg = container.querySelector("svg");
  if (!svg) throw new Error("no svg");
  return { svg, unmount };
}

describe("icon sizes", () => {
  it.each([
    [undefined, "1em"],
    ["nav", "21px"],
    ["inline", "13px"],
    [18, "18px"],
    ["2rem", "2rem"],
    ["toString", "toString"], // not a role: taken as written
  ])("size %j is %s", (size, dimension) => {
    expect(iconDimension(size)).toBe(dimension);
  });

  it.each([
    [20, undefined, "max(1.25px, 0.085em)"],
    ["nav", undefined, "max(1.3125px, 0.085em)"],
    [13, undefined, "max(0.8125px, 0.085em)"],
    [24, 2, "max(2px, 0.1133em)"],
    [undefined, undefined, "max(calc(1em * 0.0625), 0.085em)"],
    ["1.5rem", undefined, "max(calc(1.5rem * 0.0625), 0.085em)"],
  ])("stroke at size %j, stroke %j", (size, stroke, width) => {
    expect(iconStrokeWidth(iconSet.check, size as never, stroke)).toBe(width);
  });

  it("falls back to a 24-unit grid when the viewBox cannot be read", () => {
    expect(iconStrokeWidth({ viewBox: "bad", stroke: 1.5, body: "" }, 48)).toBe(
      "max(3px, 0.085em)",
    );
    expect(iconStrokeWidth({ viewBox: "0 0 12 12", stroke: 1.5, body: "" }, 12)).toBe(
      "max(1.5px, 0.085em)",
    );
  });
});

describe("Icon", () => {
  it("draws a sized, outline-only SVG hidden from assistive technology without a title", () => {
    const { svg } = svgOf(() => <Icon glyph={iconSet.search} size="nav" /> as Element);
    expect(svg.getAttribute("viewBox")).toBe("0 0 24 24");
    expect(svg.getAttribute("fill")).toBe("none");
    expect(svg.getAttribute("stroke-linecap")).toBe("round");
    expect(svg.getAttribute("stroke-linejoin")).toBe("round");
    expect(svg.style.width).toBe(`${iconSizes.nav}px`);
    expect(svg.style.height).toBe("21px");
    expect(svg.getAttribute("aria-hidden")).toBe("true");
    expect(svg.getAttribute("role")).toBeNull();
    expect(svg.querySelector("circle")).not.toBeNull();
  });

  it("names itself with its title, as text", () => {
    const title = '<img src=x onerror="alert(1)">';
    const { svg } = svgOf(() => <Icon glyph={iconSet.info} title={title} /> as Element);
    expect(svg.getAttribute("role")).toBe("img");
    expect(svg.getAttribute("aria-label")).toBe(title);
    expect(svg.getAttribute("aria-hidden")).toBeNull();
    expect(svg.querySelector("img")).toBeNull();
  });

  it("follows the surrounding text size without a size", () => {
    const { svg } = svgOf(() => <Icon glyph={iconSet.add} /> as Element);
    expect(svg.style.width).toBe("1em");
    expect(svg.style.height).toBe("1em");
  });

  it("icon components prefer mediaSize, then size, then role, and never shrink", () => {
    const both = svgOf(() => (<PlayIcon mediaSize={30} size={10} role="row" />) as Element).svg;
    expect(both.style.width).toBe("30px");
    expect(both.style.flexShrink).toBe("0");
    expect(svgOf(() => (<PlayIcon size={10} role="row" />) as Element).svg.style.width).toBe("10px");
    expect(svgOf(() => (<SearchIcon role="row" />) as Element).svg.style.width).toBe("16px");
  });
});

describe("glyphs", () => {
  it("are constant SVG markup in the current colour, with no script or outside reference", () => {
    for (const [name, glyph] of Object.entries(iconSet)) {
      expect(glyph.viewBox, name).toBe("0 0 24 24");
      expect(glyph.stroke, name).toBe(1.5);
      expect(glyph.body, name).toMatch(/^(<(path|circle|rect) [^<>]*\/>)+$/);
      expect(glyph.body, name).not.toMatch(/href|on\w+=|url\(/i);
      for (const shape of glyph.body.match(/<[^>]+>/g) ?? []) {
        expect(shape, name).toMatch(/(stroke|fill)="currentColor"/);
        if (shape.includes('stroke="currentColor"')) {
          expect(shape, name).toContain('vector-effect="non-scaling-stroke"');
        }
      }
    }
  });

  it("cover every slot the UI kit draws, and nothing else", () => {
    expect(Object.keys(iconSlots).sort()).toEqual([...kitSlots].sort());
    for (const slot of kitSlots) expect(Object.values(iconSet)).toContain(iconSlots[slot]);
    expect(iconSlots.chevronDown).toBe(iconSet.expand);
    expect(iconSlots.x).toBe(iconSet.close);
    expect(iconSlots.eyeOff).toBe(iconSet.hide);
  });
});
