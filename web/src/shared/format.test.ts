import { afterAll, beforeAll, describe, expect, it } from "vitest";

import {
  countLabel,
  episodeLabel,
  formatClock,
  formatDate,
  formatRuntime,
  formatSize,
  formatTimeLeft,
} from "./format";

describe("formatRuntime", () => {
  it.each([
    [undefined, ""],
    [null, ""],
    [0, ""],
    [-5, ""],
    [0.2, "1S"],
    [59.4, "59S"],
    [59.6, "60S"],
    [60, "1M"],
    [89, "1M"],
    [90, "2M"],
    [3569, "59M"],
    [3599, "1H00M"],
    [3600, "1H00M"],
    [10140, "2H49M"],
    [36000, "10H00M"],
  ])("%s s → %j", (seconds, text) => {
    expect(formatRuntime(seconds)).toBe(text);
  });
});

describe("formatSize", () => {
  it.each([
    [undefined, ""],
    [0, ""],
    [-1, ""],
    [400_000, "0 MB"],
    [500_000, "1 MB"],
    [999_999_999, "1000 MB"],
    [1_000_000_000, "1.0 GB"],
    [24_600_000_000, "24.6 GB"],
    [1_049_999_999, "1.0 GB"],
  ])("%s bytes → %j", (bytes, text) => {
    expect(formatSize(bytes)).toBe(text);
  });
});

describe("formatDate in a pinned time zone", () => {
  const saved = process.env.TZ;
  beforeAll(() => {
    process.env.TZ = "Pacific/Auckland"; // UTC+12 in July: the local date runs ahead of UTC
  });
  afterAll(() => {
    process.env.TZ = saved;
  });

  const lateUtc = Date.UTC(2026, 6, 1, 18, 30) / 1000; // 2026-07-01 18:30 UTC

  it.each([
    [undefined, ""],
    [null, ""],
    [0, ""],
    [lateUtc, "2026-07-02"],
    [lateUtc * 1000, "2026-07-02"],
    // Summer time there in December: UTC+13.
    [Date.UTC(1999, 11, 31, 10, 59) / 1000, "1999-12-31"],
    [Date.UTC(1999, 11, 31, 11, 0) / 1000, "2000-01-01"],
  ])("%s → %j", (stamp, text) => {
    expect(formatDate(stamp)).toBe(text);
  });

  it("gives one date for the same instant in seconds and in milliseconds", () => {
    // From 2001-09-09 on, an instant in milliseconds is at least 10^12.
    for (const seconds of [1e9, 1_000_000_000.5, 1_782_950_400, lateUtc]) {
      expect(formatDate(seconds * 1000)).toBe(formatDate(seconds));
    }
  });

  it("reads stamps below 10^12 as seconds and from 10^12 on as milliseconds", () => {
    expect(formatDate(1e12)).toBe("2001-09-09");
    expect(formatDate(1e12 - 1)).toMatch(/^33658-09-\d\d$/);
  });
});

describe("formatClock", () => {
  it.each([
    [undefined, "00:00"],
    [0, "00:00"],
    [-3, "00:00"],
    [0.9, "00:00"],
    [59.9, "00:59"],
    [309, "05:09"],
    [3599.99, "59:59"],
    [3600, "1:00:00"],
    [3909, "1:05:09"],
    [36_000 + 61, "10:01:01"],
  ])("%s → %j", (seconds, text) => {
    expect(formatClock(seconds)).toBe(text);
  });
});

describe("episode and count labels", () => {
  it.each([
    [1, "EP01"],
    [4, "EP04"],
    [12, "EP12"],
    [123, "EP123"],
  ])("episodeLabel(%i) → %j", (n, text) => {
    expect(episodeLabel(n)).toBe(text);
  });

  it.each([
    [0, "0 titles"],
    [1, "1 title"],
    [2, "2 titles"],
  ])("countLabel(%i)", (count, text) => {
    expect(countLabel(count, "title", "titles")).toBe(text);
  });
});

describe("formatTimeLeft", () => {
  it.each([
    [undefined, 100, ""],
    [10, undefined, ""],
    [0, 100, ""],
    [10, 0, ""],
    [100, 100, ""],
    [120, 100, ""],
    [100, 3700, "1:00:00 LEFT"],
    [2086, 3480, "23:14 LEFT"],
  ])("(%s, %s) → %j", (position, length, text) => {
    expect(formatTimeLeft(position, length)).toBe(text);
  });
});
