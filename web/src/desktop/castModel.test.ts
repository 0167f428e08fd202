import { describe, expect, it } from "vitest";

import { castPositionText, deviceLabel } from "./castModel";
import { moduleShape, type ModuleShape } from "./qrCode";
import { folderButtonsDisabled } from "./settingsPage";

describe("cast bar position", () => {
  it.each<[number, number | null, string]>([
    [0, 5400, "00:00 / 1:30:00"],
    [0, null, "00:00"],
    [6000, 5400, "1:30:00 / 1:30:00"],
    [3725, null, "1:02:05"],
    [65, 0, "01:05"],
    [-4, 100, "00:00 / 01:40"],
    [Number.NaN, null, "00:00"],
    [Number.POSITIVE_INFINITY, 100, "00:00 / 01:40"],
  ])("%s s of %s", (position, duration, text) => {
    expect(castPositionText(position, duration)).toBe(text);
  });

  it.each([
    ["dlna", "SMART TV"],
    ["chromecast", "CHROMECAST"],
    ["airplay", "AIRPLAY"],
  ])("labels %s as %s", (protocol, label) => {
    expect(deviceLabel(protocol)).toBe(label);
  });
});

describe("QR module shapes", () => {
  const rounded = (tl: boolean, tr: boolean, br: boolean, bl: boolean): ModuleShape => ({
    kind: "rounded",
    corners: [tl, tr, br, bl],
  });
  // Neighbours: up, right, down, left.
  it.each<[string, [boolean, boolean, boolean, boolean], ModuleShape]>([
    ["lone", [false, false, false, false], { kind: "circle" }],
    ["end below a neighbour", [true, false, false, false], rounded(false, false, true, true)],
    ["end above a neighbour", [false, false, true, false], rounded(true, true, false, false)],
    ["end right of a neighbour", [false, false, false, true], rounded(false, true, true, false)],
    ["end left of a neighbour", [false, true, false, false], rounded(true, false, false, true)],
    ["bend up and right", [true, true, false, false], rounded(false, false, false, true)],
    ["bend right and down", [false, true, true, false], rounded(true, false, false, false)],
    ["bend down and left", [false, false, true, true], rounded(false, true, false, false)],
    ["bend left and up", [true, false, false, true], rounded(false, false, true, false)],
    ["straight across", [false, true, false, true], { kind: "square" }],
    ["straight down", [true, false, true, false], { kind: "square" }],
    ["a tee", [true, true, true, false], { kind: "square" }],
    ["a cross", [true, true, true, true], { kind: "square" }],
  ])("%s", (_, [up, right, down, left], shape) => {
    expect(moduleShape(up, right, down, left)).toEqual(shape);
  });
});

describe("settings folder buttons", () => {
  it.each<[string | null, number, { remove: boolean; add: boolean; rescan: boolean }]>([
    [null, 2, { remove: false, add: false, rescan: false }],
    [null, 0, { remove: false, add: false, rescan: true }],
    ["add", 2, { remove: true, add: false, rescan: true }],
    ["rescan", 2, { remove: true, add: true, rescan: false }],
    ["remove", 2, { remove: true, add: true, rescan: true }],
  ])("while %s runs with %d folders", (operation, places, disabled) => {
    expect(folderButtonsDisabled(operation as "add" | null, places)).toEqual(disabled);
  });
});
