import { describe, expect, it } from "vitest";

import { testMovie } from "../shared/testMovie";
import { sortTriggerText } from "./libraryView";
import { displayTitle, folderLabel, lastComponent, libraryTags, visibleList, type VisibleListOptions } from "./libraryModel";
import { cardMeta } from "./titleCard";

const all: VisibleListOptions = { search: "", placeId: null, tag: null, show: "all", sort: "recent" };
const ids = (list: Array<{ id: number }>) => list.map((movie) => movie.id);

const library = [
  testMovie(1, { title: "Zeta", addedAt: 10, year: 2001, duration: 100, placeId: 1, tags: ["b"] }),
  testMovie(2, { title: "", relativePath: "aaa/empty.mkv", addedAt: 30, placeId: 2 }),
  testMovie(3, { title: null, relativePath: "Émile.mkv", addedAt: 20, year: 2020, duration: 50, tags: ["a", "b"] }),
  testMovie(4, { title: "alpha", addedAt: 20, year: 2020, duration: 100, childrenJson: "[\"e1\"]" }),
];

describe("visible list", () => {
  it.each<[string, Partial<VisibleListOptions>, number[]]>([
    ["by date added, ties in id order", {}, [2, 3, 4, 1]],
    ["by title: the empty title first, accents and case ignored", { sort: "title" }, [2, 4, 3, 1]],
    ["by year, absent as 0", { sort: "year" }, [3, 4, 1, 2]],
    ["by runtime, absent as 0", { sort: "runtime" }, [1, 4, 3, 2]],
    ["a search of blanks filters nothing", { search: "   " }, [2, 3, 4, 1]],
    ["search is by title, the path only without one", { search: " ÉMI " }, [3]],
    ["an empty title is found by no search", { search: "empty" }, []],
    ["folder", { placeId: 2 }, [2]],
    ["tag", { tag: "b" }, [3, 1]],
    ["series", { show: "series" }, [4]],
    ["recently added removes nothing", { show: "recent" }, [2, 3, 4, 1]],
  ])("%s", (_, options, expected) => {
    expect(ids(visibleList(library, { ...all, ...options }))).toEqual(expected);
  });

  it("names titles and folders", () => {
    expect(library.map(displayTitle)).toEqual(["Zeta", "aaa/empty.mkv", "Émile.mkv", "alpha"]);
    expect(displayTitle(testMovie(5, { title: "  Padded  " }))).toBe("Padded");
    expect(libraryTags(library)).toEqual(["a", "b"]);
    expect(lastComponent("C:\\Users\\me\\Videos\\")).toBe("Videos");
    expect(lastComponent("/Volumes/Movies")).toBe("Movies");
    expect(folderLabel({ id: 1, path: "D:\\Films", name: null })).toBe("Films");
    expect(folderLabel({ id: 1, path: "/a/b", name: "Mine" })).toBe("Mine");
  });

  it.each<[number, string, string, string]>([
    [37, "recent", "37 titles · By date added", "37 titles. Sort By date added"],
    [1, "title", "1 title · By title", "1 title. Sort By title"],
    [0, "runtime", "0 titles · By runtime", "0 titles. Sort By runtime"],
  ])("sort trigger for %d titles", (count, sort, text, label) => {
    expect(sortTriggerText(count, sort as "recent")).toEqual({ text, label });
  });

  it.each<[string, Partial<Parameters<typeof testMovie>[1]>, string]>([
    ["series by its episodes", { childrenJson: "not json" }, "S1 · Series"],
    ["series by its flag", { isSeries: true, year: 2020 }, "S1 · Series"],
    ["year and runtime", { year: 2014, duration: 10140 }, "2014 · 2H49M"],
    ["runtime only", { duration: 45 }, "45S"],
    ["nothing", {}, ""],
  ])("card meta: %s", (_, fields, meta) => {
    expect(cardMeta(testMovie(1, fields))).toBe(meta);
  });
});
