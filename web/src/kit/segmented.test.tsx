import { cleanup, fireEvent, render, screen } from "@solidjs/testing-library";
import { createSignal } from "solid-js";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { SegmentedControl } from "./segmented";

const options = [
  { value: "all", label: "All" },
  { value: "recent", label: "Recently added" },
  { value: "series", label: "Series", disabled: true },
];

// jsdom lays nothing out: the observer is driven by hand, and each item reports its own box.
let observed: { callback: ResizeObserverCallback; targets: Set<Element> }[] = [];
const report = () => {
  for (const { callback, targets } of observed) callback([...targets].map((target) => ({ target }) as ResizeObserverEntry), {} as ResizeObserver);
};

beforeEach(() => {
  observed = [];
  vi.stubGlobal(
    "ResizeObserver",
    class {
      entry: (typeof observed)[number];
      constructor(callback: ResizeObserverCallback) {
        this.entry = { callback, targets: new Set() };
        observed.push(this.entry);
      }
      observe(target: Element) {
        this.entry.targets.add(target);
      }
      unobserve(target: Element) {
        this.entry.targets.delete(target);
      }
      disconnect() {
        this.entry.targets.clear();
      }
    },
  );
  const box = (name: "offsetLeft" | "offsetTop" | "offsetWidth" | "offsetHeight", of: (text: string) => number) =>
    vi.spyOn(HTMLElement.prototype, name, "get").mockImplementation(function (this: HTMLElement) {
      return of(this.textContent ?? "");
    });
  box("offsetLeft", (text) => (text === "All" ? 3 : 50));
  box("offsetTop", () => 3);
  box("offsetWidth", (text) => (text === "All" ? 43 : 120));
  box("offsetHeight", () => 30);
});
afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

function renderControl(initial = "all") {
  const [value, setValue] = createSignal(initial);
  const chosen: string[] = [];
  render(() => (
    <SegmentedControl
      label="Show"
      options={options}
      value={value()}
      onValueChange={(next) => {
        chosen.push(next);
        setValue(next);
      }}
    />
  ));
  const indicator = document.querySelector(".ui-segmented-indicator") as HTMLElement;
  return { chosen, setValue, indicator };
}

describe("segmented control", () => {
  it("is a named radio group whose checked radio follows the value", () => {
    const { chosen, setValue } = renderControl();
    expect(screen.getByRole("radiogroup", { name: "Show" })).toBeTruthy();
    const radio = (name: string) => screen.getByRole("radio", { name }) as HTMLInputElement;
    expect(radio("All").checked).toBe(true);
    expect((screen.getByRole("radio", { name: "Series" }) as HTMLInputElement).disabled).toBe(true);

    fireEvent.click(radio("Recently added"));
    expect(chosen).toEqual(["recent"]);
    expect(radio("Recently added").checked).toBe(true);
    expect(radio("Recently added").closest("label")!.dataset.state).toBe("checked");
    expect(radio("All").closest("label")!.dataset.state).toBe("unchecked");

    // A value set from outside moves the check without announcing a choice.
    setValue("all");
    expect(radio("All").checked).toBe(true);
    expect(chosen).toEqual(["recent"]);
  });

  it("places the indicator only once the browser reports the chosen item's box, and slides it to a new choice", () => {
    const { setValue, indicator } = renderControl();
    // Nothing is measured as the control mounts.
    expect(indicator.hidden).toBe(true);
    report();
    expect(indicator.hidden).toBe(false);
    expect([indicator.style.getPropertyValue("--left"), indicator.style.getPropertyValue("--width")]).toEqual(["3px", "43px"]);
    expect(indicator.style.transitionProperty).toBe("none");

    setValue("recent");
    report();
    expect([indicator.style.getPropertyValue("--left"), indicator.style.getPropertyValue("--width")]).toEqual(["50px", "120px"]);
    expect(indicator.style.transitionProperty).toBe("var(--transition-property)");
    fireEvent.transitionEnd(indicator);
    expect(indicator.style.transitionProperty).toBe("none");
  });
});
