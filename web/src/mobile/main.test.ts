import { afterEach, describe, expect, it } from "vitest";
import { kitGlyph } from "../kit/icons";
import { iconSlots } from "../shared/icons";

// The page's entry script, loaded as the document would load it.
describe("mobile page entry", () => {
  afterEach(() => document.body.replaceChildren());

  it("stops without the app root", async () => {
    // A query loads a second instance of the entry, apart from the one below.
    const withoutRoot = "./main.tsx?without-root";
    await expect(import(/* @vite-ignore */ withoutRoot)).rejects.toThrow(
      "Missing app root.",
    );
  });

  it("registers the kit icons before it renders into the app root", async () => {
    const root = document.createElement("div");
    root.id = "app";
    document.body.append(root);
    await import("./main.tsx");
    expect(kitGlyph("x")).toBe(iconSlots.x);
    expect(root.childElementCount).toBeGreaterThan(0);
  });
});
