import { describe, expect, it, vi } from "vitest";

import { analyticsConfig, analyticsConfigUsable, startAnalytics } from "./analytics";

const usable = {
  product: "movanith",
  mode: "production",
  runtime: "desktop",
  projectKey: "key_abc123",
  ingestionHost: "https://ingest.example",
  environment: "production",
  release: "1.2.3",
};

describe("analytics hook", () => {
  it("is configured without a project key and so never starts", () => {
    expect(analyticsConfig).toEqual({ product: "movanith", mode: "production", runtime: "desktop" });
    expect(analyticsConfigUsable(analyticsConfig)).toBe(false);
  });

  it.each<[string, Partial<typeof usable>]>([
    ["an upper-case product", { product: "Movanith" }],
    ["a product starting with a digit", { product: "1movanith" }],
    ["no project key", { projectKey: undefined }],
    ["no ingestion host", { ingestionHost: undefined }],
    ["another environment", { environment: "staging" }],
    ["an empty release", { release: "" }],
    ["a release of 101 characters", { release: "a".repeat(101) }],
    ["a release starting with a dot", { release: ".1" }],
    ["another mode", { mode: "development" }],
    ["another runtime", { runtime: "mobile" }],
  ])("refuses %s", (_, change) => {
    expect(analyticsConfigUsable({ ...usable, ...change })).toBe(false);
  });

  it("accepts a complete configuration", () => {
    expect(analyticsConfigUsable(usable)).toBe(true);
    expect(analyticsConfigUsable({ ...usable, runtime: "web", release: "a".repeat(100) })).toBe(true);
  });

  it("requests nothing at start or at stop", () => {
    const fetchSpy = vi.spyOn(globalThis, "fetch");
    const before = document.querySelectorAll("script, link").length;
    const stop = startAnalytics();
    stop();
    stop();
    expect(fetchSpy).not.toHaveBeenCalled();
    expect(document.querySelectorAll("script, link").length).toBe(before);
    fetchSpy.mockRestore();
  });
});
