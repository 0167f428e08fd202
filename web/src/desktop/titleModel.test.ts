import { describe, expect, it } from "vitest";

import { formatDate, formatRuntime } from "../shared";
import { testMovie } from "../shared/testMovie";
import { primaryLabel, resolutionLabel, resumeEpisode, seriesNote, titleFacts, titleMeta } from "./titleModel";

const files = JSON.stringify(["S/e1.mkv", "S/e2.mkv", "S/e3.mkv", "S/e4.mkv"]);
const series = (progress: Array<[number, number]>) =>
  testMovie(1, {
    childrenJson: files,
    progress: progress.map(([episode, positionSecs]) => ({ episode, positionSecs, updatedAt: 1 })),
  });
const idle = { here: false, playing: false };

describe("title view labels", () => {
  it("resumes the first episode with a saved position", () => {
    const movie = series([[4, 600]]);
    expect(resumeEpisode(movie)?.n).toBe(4);
    expect(primaryLabel(movie, idle)).toBe("Resume EP04 on TV");
    expect(seriesNote(movie)).toBe(
      "Play on TV picks up at EP04. Choosing a single episode here isn't available yet.",
    );
  });

  it.each<[string, Array<[number, number]>]>([
    ["no saved positions", []],
    ["only episode 0", [[0, 300]]],
    ["a position of 0", [[2, 0]]],
  ])("plays from the start with %s", (_, progress) => {
    const movie = series(progress);
    expect(resumeEpisode(movie)).toBeNull();
    expect(primaryLabel(movie, idle)).toBe("Play on TV");
    expect(seriesNote(movie)).toBe(
      "Play on TV starts this series. Choosing a single episode here isn't available yet.",
    );
  });

  it.each([
    [{ here: true, playing: true }, "Pause on TV"],
    [{ here: true, playing: false }, "Resume on TV"],
    [{ here: false, playing: true }, "Resume EP04 on TV"],
  ])("while cast %j: %s", (cast, label) => {
    expect(primaryLabel(series([[4, 5]]), cast)).toBe(label);
  });

  it.each<[string, Partial<Parameters<typeof testMovie>[1]>, string]>([
    ["a movie", { year: 2014, duration: 5400, audioLang: "English" }, "2014 · Movie · 1H30M · English"],
    ["a series with episodes", { childrenJson: files }, "Series · 4 episodes"],
    ["an empty episode list", { childrenJson: "[]" }, "Series · 0 episodes"],
    ["unreadable episodes", { childrenJson: "{", duration: 3000 }, "Series · 50M"],
    ["a flagged series", { isSeries: true }, "Series"],
  ])("meta line of %s", (_, fields, meta) => {
    expect(titleMeta(testMovie(1, fields))).toBe(meta);
  });
});

describe("title view facts", () => {
  it.each<[number | null, number | null, string]>([
    [1920, 1080, "1080P"],
    [3840, 2160, "4K"],
    [1280, 720, "720P"],
    [640, 480, "640 × 480"],
    [1920, null, ""],
    [0, 1080, ""],
  ])("resolution of %s × %s", (width, height, label) => {
    expect(resolutionLabel(width, height)).toBe(label);
  });

  it.each<[number | null, string]>([
    [5400, "1H30M"],
    [3599, "1H00M"],
    [45.4, "45S"],
    [0.2, "1S"],
    [0, ""],
    [null, ""],
  ])("duration %s", (seconds, text) => {
    expect(formatRuntime(seconds)).toBe(text);
  });

  it("lists the facts in order, leaving out empty ones", () => {
    const movie = testMovie(1, { duration: 600, container: "mkv", videoCodec: "hevc", width: 1920, height: 1080 });
    expect(titleFacts(movie)).toEqual([
      ["Duration", "10M"],
      ["Container", "MKV"],
      ["Video", "HEVC"],
      ["Resolution", "1080P"],
    ]);
    expect(titleFacts(testMovie(1, { resolution: "Sample", width: 640, height: 480 }))).toEqual([["Resolution", "Sample"]]);
    expect(titleFacts(testMovie(1, { width: 640 }))).toEqual([]);
  });

  it("shows the same date for seconds and milliseconds", () => {
    expect(formatDate(1_700_000_000)).toBe(formatDate(1_700_000_000_000));
  });
});
