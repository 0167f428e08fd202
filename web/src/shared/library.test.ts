import { describe, expect, it } from "vitest";

import { firstN, nextPageLimit, sortTitles } from "./library";
import { testMovie } from "./testMovie";
import type { Movie } from "./types";

const movie = testMovie;

const ids = (movies: Movie[]) => movies.map((m) => m.id);

describe("sortTitles", () => {
  const movies = [
    movie(1, { title: "beta", addedAt: 10, year: 2001, duration: 100 }),
    movie(2, { title: "Alpha", addedAt: 30, duration: 90 }),
    movie(3, { title: "Émile", addedAt: 10, year: 2001 }),
    movie(4, { title: null, relativePath: "delta.mkv", addedAt: 20, year: 1999, duration: 100 }),
    movie(5, { title: "alpha", addedAt: 30, year: 2010, duration: 200 }),
    movie(6, { title: "emile", addedAt: 5 }),
  ];

  it.each([
    ["recent", [2, 5, 4, 1, 3, 6]],
    ["year", [5, 1, 3, 4, 2, 6]],
    ["runtime", [5, 1, 4, 2, 3, 6]],
    ["title", [2, 5, 1, 4, 3, 6]],
    ["anything else", [2, 5, 1, 4, 3, 6]],
  ])("by %s, equal keys in input order", (order, expected) => {
    expect(ids(sortTitles(movies, order))).toEqual(expected);
  });

  it("keeps the input order of equal keys whatever the input order", () => {
    const reversed = [...movies].reverse();
    expect(ids(sortTitles(reversed, "recent"))).toEqual([5, 2, 4, 3, 1, 6]);
    expect(ids(sortTitles(reversed, "title"))).toEqual([5, 2, 1, 4, 6, 3]);
  });

  it("returns a new list and leaves its input alone", () => {
    const input = [...movies];
    const sorted = sortTitles(input, "year");
    expect(sorted).not.toBe(input);
    expect(ids(input)).toEqual([1, 2, 3, 4, 5, 6]);
  });

  it("stays stable over many equal keys", () => {
    const many = Array.from({ length: 500 }, (_, i) => movie(i, { addedAt: i % 3 }));
    const sorted = sortTitles(many, "recent");
    for (let i = 1; i < sorted.length; i++) {
      const [a, b] = [sorted[i - 1]!, sorted[i]!];
      expect(a.addedAt > b.addedAt || (a.addedAt === b.addedAt && a.id < b.id)).toBe(true);
    }
  });
});

describe("paging", () => {
  it.each([
    [[1, 2, 3], 2, [1, 2]],
    [[1, 2, 3], 5, [1, 2, 3]],
    [[1, 2, 3], 0, []],
    [[1, 2, 3], -1, []],
  ])("firstN(%j, %i)", (list, n, expected) => {
    expect(firstN(list, n)).toEqual(expected);
  });

  it.each([
    [120, 500, 120, 240],
    [480, 500, 120, 500],
    [500, 500, 120, 500],
    [120, 30, 120, 120],
    [0, 0, 60, 60],
    [60, 61, 60, 61],
  ])("nextPageLimit(%i, %i, %i) = %i", (current, total, step, expected) => {
    expect(nextPageLimit(current, total, step)).toBe(expected);
  });
});
