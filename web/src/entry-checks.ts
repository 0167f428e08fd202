import { afterEach, describe, expect, it } from "vitest";
import { kitGlyph } from "./kit/icons";
import { iconSlots } from "./shared/icons";

// Checks of a page's entry script, loaded as its document would load it. Each page's test file
// calls this, so that each entry starts from a module graph (and an icon registry) of its own.
export function describeEntry(page: "desktop" | "mobile") {
  const entry = `./${page}/main.tsx`;
  describe(`${page} page entry`, () => {
    afterEach(() => document.body.replaceChildren());

    it("stops without the app root", async () => {
      // A query loads a second instance of the entry, apart from the one below.
      const withoutRoot = `${entry}?without-root`;
      await expect(import(/* @vite-ignore */ withoutRoot)).rejects.toThrow(
        "Missing app root.",
      );
    });

    it("registers the kit icons before it renders into the app root", async () => {
      const root = document.createElement("div");
      root.id = "app";
      document.body.append(root);
      await import(/* @vite-ignore */ entry);
      expect(kitGlyph("x")).toBe(iconSlots.x);
      expect(root.childElementCount).toBeGreaterThan(0);
    });
  });
}
