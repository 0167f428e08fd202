import { describe, expect, it } from "vitest";

import {
  episodeFilePath,
  guessPlayability,
  lastWatchedEpisode,
  listEpisodes,
  resumePosition,
  withProgress,
} from "./episodes";
import { sampleMovies } from "./sample";
import { testMovie } from "./testMovie";
import type { Movie, PlaybackProgress } from "./types";

const movie = (fields: Partial<Movie> = {}) =>
  testMovie(1, { relativePath: "Title.mkv", path: "/films/Title.mkv", ...fields });

const row = (episode: number, positionSecs: number, updatedAt: number): PlaybackProgress => ({
  episode,
  positionSecs,
  updatedAt,
});

describe("guessPlayability", () => {
  it.each<[string, Partial<Movie>, string]>([
    ["stored verdict wins", { playability: "remux", relativePath: "a.mp4" }, "remux"],
    ["multi-file title", { childrenJson: '["a.mp4"]', relativePath: "Show" }, "transcode"],
    ["multi-file title with bad JSON", { childrenJson: "{", relativePath: "a.mp4" }, "transcode"],
    ["HEVC in any case", { videoCodec: "hevc", relativePath: "a.mp4" }, "transcode"],
    ["H.265", { videoCodec: "H.265 Main 10", relativePath: "a.mp4" }, "transcode"],
    ["MP4 in capitals", { videoCodec: "H.264", relativePath: "Film.MP4" }, "direct"],
    ["m4v", { relativePath: "dir.v2/film.m4v" }, "direct"],
    ["mov", { relativePath: "film.mov" }, "direct"],
    ["webm", { relativePath: "film.webm", videoCodec: "VP9" }, "direct"],
    ["mkv with AVC", { relativePath: "film.mkv", videoCodec: "avc1" }, "remux"],
    ["mkv with H.264", { relativePath: "film.mkv", videoCodec: "H.264" }, "remux"],
    ["mkv without codec", { relativePath: "film.mkv" }, "transcode"],
    ["no extension is the whole path", { relativePath: "mp4" }, "direct"],
    ["extension only after the last dot", { relativePath: "film.mp4.part" }, "transcode"],
  ])("%s", (_, fields, verdict) => {
    expect(guessPlayability(movie(fields))).toBe(verdict);
  });
});

describe("listEpisodes", () => {
  it("makes one episode per entry of childrenJson, titled after its last '/'", () => {
    const show = movie({
      childrenJson: JSON.stringify(["S1/E1.mkv", "S1/sub/E2.mkv", "E3.mkv"]),
      progress: [row(0, 99, 5), row(2, 40, 7)],
    });
    expect(listEpisodes(show)).toEqual([
      { n: 1, title: "E1.mkv" },
      { n: 2, title: "E2.mkv", positionSecs: 40 },
      { n: 3, title: "E3.mkv" },
    ]);
  });

  it.each([
    ["no childrenJson", null],
    ["bad JSON", "[1,"],
    ["not a list", '{"a": 1}'],
    ["an entry that is not text", '["a.mkv", 2]'],
  ])("gives none for %s", (_, childrenJson) => {
    expect(listEpisodes(movie({ childrenJson }))).toBeNull();
  });

  it("prefers the record's own episodes and keeps their own positions", () => {
    const series = sampleMovies.find((m) => m.isSeries)!;
    const withRows = { ...series, progress: [row(4, 1, 1), row(5, 300, 2)] };
    const episodes = listEpisodes(withRows)!;
    expect(episodes).toHaveLength(8);
    expect(episodes[3]!.positionSecs).toBe(2086); // its own value, not the row's
    expect(episodes[4]!.positionSecs).toBe(300);
    expect(episodes[5]!.positionSecs).toBeUndefined();
  });
});

describe("lastWatchedEpisode", () => {
  const show = (progress: PlaybackProgress[]) =>
    movie({ childrenJson: JSON.stringify(["a", "b", "c"]), progress });

  it("picks the started episode saved last", () => {
    expect(lastWatchedEpisode(show([row(1, 10, 50), row(2, 5, 90), row(3, 7, 70)]))?.n).toBe(2);
  });

  it("ignores episodes at 0 and the single-file row", () => {
    expect(lastWatchedEpisode(show([row(0, 10, 99), row(1, 0, 90), row(3, 7, 70)]))?.n).toBe(3);
    expect(lastWatchedEpisode(show([row(0, 10, 99), row(2, 0, 90)]))).toBeNull();
  });

  it("keeps list order on ties", () => {
    expect(lastWatchedEpisode(show([row(3, 1, 50), row(2, 1, 50)]))?.n).toBe(2);
  });

  it("counts an episode's own position without a row as saved at 0", () => {
    const series = sampleMovies.find((m) => m.isSeries)!;
    expect(lastWatchedEpisode(series)?.n).toBe(4);
    expect(lastWatchedEpisode({ ...series, progress: [row(6, 20, 1)] })?.n).toBe(6);
  });
});

describe("resumePosition", () => {
  const film = movie({ progress: [row(0, 0, 99), row(0, 42, 10), row(0, 17, 5), row(2, 9, 1)] });

  it("takes the newest position above 0 of that episode", () => {
    expect(resumePosition(film)).toBe(42);
    expect(resumePosition(film, 2)).toBe(9);
  });

  it("is 0 without a started row", () => {
    expect(resumePosition(film, 1)).toBe(0);
    expect(resumePosition(movie())).toBe(0);
  });
});

describe("withProgress", () => {
  it("replaces the episode's rows, keeps the others sorted, and leaves the input alone", () => {
    const original = movie({ progress: [row(3, 30, 3), row(1, 10, 1), row(1, 11, 2)] });
    const snapshot = structuredClone(original);
    const updated = withProgress(original, 1, 55, 1000);
    expect(updated.progress).toEqual([row(1, 55, 1000), row(3, 30, 3)]);
    expect(updated).not.toBe(original);
    expect(original).toEqual(snapshot);
    expect(withProgress(original, 2, 5, 7).progress!.map((r) => r.episode)).toEqual([1, 1, 2, 3]);
  });

  it("stamps the current Unix second by default", () => {
    const before = Math.floor(Date.now() / 1000);
    const stamped = withProgress(movie(), 0, 5).progress![0]!.updatedAt;
    expect(stamped).toBeGreaterThanOrEqual(before);
    expect(stamped).toBeLessThanOrEqual(Math.floor(Date.now() / 1000));
    expect(Number.isInteger(stamped)).toBe(true);
  });
});

describe("episodeFilePath", () => {
  const entries = JSON.stringify(["EP01.mkv", "sub/EP02.mkv", "/EP03.mkv", "\\EP04.mkv"]);
  it.each<[string, string, number, string | null]>([
    ["joins with '/'", "/shows/Show", 1, "/shows/Show/EP01.mkv"],
    ["keeps sub-folders", "/shows/Show", 2, "/shows/Show/sub/EP02.mkv"],
    ["joins with '/' after a backslashed path", "C:\\Shows\\Show", 1, "C:\\Shows\\Show/EP01.mkv"],
    ["adds nothing after a trailing '\\'", "C:\\Shows\\Show\\", 1, "C:\\Shows\\Show\\EP01.mkv"],
    ["adds nothing after a trailing '/'", "/shows/Show/", 1, "/shows/Show/EP01.mkv"],
    ["adds nothing before a leading '/'", "/shows/Show", 3, "/shows/Show/EP03.mkv"],
    ["adds nothing before a leading '\\'", "/shows/Show", 4, "/shows/Show\\EP04.mkv"],
    ["none past the list", "/shows/Show", 5, null],
    ["none for 0", "/shows/Show", 0, null],
    ["none for a negative episode", "/shows/Show", -1, null],
  ])("%s", (_, path, n, expected) => {
    expect(episodeFilePath(movie({ path, childrenJson: entries }), n)).toBe(expected);
  });

  it.each([null, "not json", '["a", 1]', '{"0": "a"}'])("none for childrenJson %j", (json) => {
    expect(episodeFilePath(movie({ childrenJson: json }), 1)).toBeNull();
  });
});
