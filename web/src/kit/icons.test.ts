import { describe, expect, it } from "vitest";
import { iconSlots } from "../shared/icons";

// Each case gets a fresh registry: it is set once per page and never changes. A query makes a new
// instance of the kit's icon module only; resetting every module would load the component
// framework a second time.
let instances = 0;
async function freshKit(): Promise<typeof import("./icons")> {
  instances += 1;
  return import(/* @vite-ignore */ `./icons.tsx?case=${instances}`);
}

describe("defineIcons", () => {
  it("refuses to draw before registration and asks for it at page start", async () => {
    const kit = await freshKit();
    expect(() => kit.kitGlyph("check")).toThrow(/defineIcons\(iconSlots\) at page start/);
  });

  it("names every missing slot", async () => {
    const kit = await freshKit();
    const partial: Record<string, unknown> = { ...iconSlots };
    delete partial.chevronDown;
    delete partial.eyeOff;
    expect(() => kit.defineIcons(partial as never)).toThrow(
      "defineIcons: missing icon slots: chevronDown, eyeOff",
    );
    expect(() => kit.defineIcons({})).toThrow(kit.kitIconSlots.join(", "));
    // A refused map registers nothing.
    expect(() => kit.kitGlyph("check")).toThrow(/at page start/);
  });

  it("registers the 26 slots once and never swaps them", async () => {
    const kit = await freshKit();
    expect(kit.kitIconSlots).toHaveLength(26);
    kit.defineIcons(iconSlots);
    expect(kit.kitGlyph("x")).toBe(iconSlots.x);
    expect(() => kit.defineIcons(iconSlots)).not.toThrow();
    expect(() => kit.defineIcons({ ...iconSlots, x: iconSlots.check })).toThrow(/cannot change/);
    expect(kit.kitGlyph("x")).toBe(iconSlots.x);
  });
});
