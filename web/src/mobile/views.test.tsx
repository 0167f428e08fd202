import { cleanup, fireEvent, render, screen, within } from "@solidjs/testing-library";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";

import { defineIcons } from "../kit";
import { iconSlots } from "../shared/icons";
import { testMovie } from "../shared/testMovie";
import { settles } from "../shared/testWaits";
import type { Movie } from "../shared/types";
import { loadLibrary, refreshMovies, resetPhonePage } from "./core";
import { PhoneLibraryView } from "./library";
import { phoneStore } from "./store";
import { PhoneTitleView } from "./title";

type Reply = Response | Promise<Response>;
let requests: string[];
let routes: Record<string, () => Reply>;

const json = (value: unknown, status = 200) => new Response(JSON.stringify(value), { status });

function deferred<T>() {
  let resolve!: (value: T) => void;
  const promise = new Promise<T>((done) => (resolve = done));
  return { promise, resolve };
}

beforeAll(() => defineIcons(iconSlots));

beforeEach(() => {
  requests = [];
  routes = {};
  vi.stubGlobal("fetch", async (path: string) => {
    requests.push(path);
    const route = routes[path] ?? (path.startsWith("/api/movies") ? routes["/api/movies"] : undefined);
    return route ? route() : new Response("<!doctype html>", { status: 200 });
  });
  vi.stubGlobal("EventSource", class extends EventTarget {
    close() {}
  });
  vi.stubGlobal("scrollTo", () => undefined);
  // The segmented control measures its items; jsdom lays nothing out.
  vi.stubGlobal("ResizeObserver", class {
    observe() {}
    unobserve() {}
    disconnect() {}
  });
  history.replaceState(null, "", "/#/library");
  resetPhonePage();
});

afterEach(() => {
  cleanup();
  resetPhonePage();
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

async function libraryOf(movies: Movie[]) {
  routes["/api/movies"] = () => json(movies);
  await loadLibrary();
  requests = [];
  render(() => <PhoneLibraryView />);
}

describe("PhoneHeader search", () => {
  it("asks the server once for three characters typed within 220 ms", async () => {
    await libraryOf([testMovie(1)]);
    vi.useFakeTimers();
    fireEvent.click(screen.getByRole("button", { name: "Search titles" }));
    expect(screen.getByRole("button", { name: "Search titles" }).getAttribute("aria-expanded")).toBe("true");
    const field = screen.getByRole("searchbox", { name: "Search titles" });
    expect(field.getAttribute("placeholder")).toBe("Search titles…");
    expect(field.getAttribute("enterkeyhint")).toBe("search");
    expect(field.getAttribute("spellcheck")).toBe("false");
    for (const text of ["d", "du", "dun"]) {
      fireEvent.input(field, { target: { value: text } });
      await vi.advanceTimersByTimeAsync(100);
    }
    expect(requests).toEqual([]);
    await vi.advanceTimersByTimeAsync(120);
    expect(requests).toEqual(["/api/movies?search=dun"]);
  });

  it("closing the field with text clears the search and reloads at once", async () => {
    await libraryOf([testMovie(1)]);
    vi.useFakeTimers();
    const toggle = screen.getByRole("button", { name: "Search titles" });
    fireEvent.click(toggle);
    fireEvent.input(screen.getByRole("searchbox"), { target: { value: "x" } });
    fireEvent.click(toggle);
    expect(phoneStore.search()).toBe("");
    expect(screen.queryByRole("searchbox")).toBeNull();
    await vi.advanceTimersByTimeAsync(0);
    expect(requests).toEqual(["/api/movies"]);
    // The timer of the typed text was cancelled with it.
    await vi.advanceTimersByTimeAsync(500);
    expect(requests).toEqual(["/api/movies"]);
  });
});

describe("PhoneLibraryView", () => {
  it("pages 130 titles by 60 and keeps the count when it comes back", async () => {
    const movies = Array.from({ length: 130 }, (_, i) => testMovie(i + 1));
    await libraryOf(movies);
    // Counted by element: the role query over 130 cards takes seconds in jsdom.
    const cards = () => screen.getByRole("list", { name: "Titles" }).querySelectorAll("button").length;
    expect(cards()).toBe(60);
    fireEvent.click(screen.getByText("Show more titles"));
    expect(cards()).toBe(120);
    cleanup();
    render(() => <PhoneLibraryView />);
    expect(cards()).toBe(120);
    fireEvent.click(screen.getByText("Show more titles"));
    expect(cards()).toBe(130);
    expect(screen.queryByText("Show more titles")).toBeNull();
  });

  it("draws cards with badges, meta lines and markup as text", async () => {
    await libraryOf([
      testMovie(1, { title: "<b>Dune</b>", duration: 9360, cover: "/c/1 #?.jpg" }),
      testMovie(2, { title: null, relativePath: "Show/", childrenJson: '["a/e1.mkv","a/e2.mkv","e3.mkv"]' }),
      testMovie(3, { childrenJson: "{broken" }),
    ]);
    const [dune, series, broken] = within(screen.getByRole("list", { name: "Titles" })).getAllByRole("button");
    expect(dune!.textContent).toContain("<b>Dune</b>");
    expect(dune!.textContent).toContain("2H36M");
    expect(dune!.querySelector("img")!.getAttribute("src")).toBe("/media/c/1%20%23%3F.jpg");
    expect(dune!.querySelector("img")!.getAttribute("alt")).toBe("");
    expect(series!.textContent).toContain("3 eps");
    expect(series!.textContent).toContain("Show/");
    expect(series!.textContent).toContain("S1 · SERIES");
    expect(broken!.textContent).not.toContain("eps");
    expect(broken!.textContent).toContain("S1 · SERIES");
  });

  it.each([
    ["recent", [2, 3, 1]],
    ["series", [3]],
    ["all", [1, 2, 3]],
  ] as const)("filter %s shows %j", async (filter, ids) => {
    await libraryOf([
      testMovie(1, { addedAt: 10 }),
      testMovie(2, { addedAt: 30 }),
      testMovie(3, { addedAt: 30, childrenJson: "[]" }),
    ]);
    phoneStore.setFilter(filter);
    const names = within(screen.getByRole("list", { name: "Titles" }))
      .getAllByRole("button")
      .map((card) => card.getAttribute("aria-label") ?? card.children[1]!.textContent);
    expect(names).toEqual(ids.map((id) => `T${id}`));
  });

  it("explains each empty library and offers the way out", async () => {
    await libraryOf([testMovie(1)]);
    phoneStore.setFilter("series");
    expect(screen.getByText("No series yet.")).toBeTruthy();
    expect(screen.getByText("A folder of numbered episodes becomes a series automatically.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Show everything" }));
    expect(phoneStore.filter()).toBe("all");

    routes["/api/movies"] = () => json([]);
    phoneStore.setSearch("  zz ");
    await refreshMovies();
    expect(screen.getByText("No matches for “zz”.")).toBeTruthy();
    expect(screen.getByText("Try a word from the title or the file name.")).toBeTruthy();
    requests = [];
    fireEvent.click(screen.getByRole("button", { name: "Clear search" }));
    expect(phoneStore.search()).toBe("");
    await vi.waitFor(() => expect(requests).toEqual(["/api/movies"]), settles);
    expect(await screen.findByText("No titles in Movanith.")).toBeTruthy();
    expect(screen.getByText("Add a folder on your computer.")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Clear search" })).toBeNull();
  });

  it("shows the offline panel in place of the grid", async () => {
    routes["/api/movies"] = () => new Response("unauthorized", { status: 401 });
    await loadLibrary();
    render(() => <PhoneLibraryView />);
    expect(screen.getByText("Can't reach this computer — is Movanith running?")).toBeTruthy();
    expect(screen.getByText("Open Movanith on your computer and stay on the same Wi-Fi, then try again.")).toBeTruthy();
    routes["/api/movies"] = () => json([testMovie(1)]);
    fireEvent.click(screen.getByRole("button", { name: "Try again" }));
    expect(await screen.findByRole("radiogroup", { name: "Show" })).toBeTruthy();
  });
});

describe("PhoneTitleView", () => {
  const now = 1_700_000_000;
  const series = testMovie(5, {
    title: "Show",
    path: "/tv/show",
    childrenJson: '["e1.mkv","e2.mkv","e3.mkv"]',
    progress: [
      { episode: 1, positionSecs: 30, updatedAt: now - 100 },
      { episode: 3, positionSecs: 120, updatedAt: now },
    ],
    container: "matroska",
    videoCodec: "h264",
  });

  function openTitle(movie: Movie | null, verdicts: Record<string, () => Reply> = {}) {
    routes[`/api/movie/${movie?.id ?? 9}`] = () => (movie ? json(movie) : new Response("", { status: 404 }));
    Object.assign(routes, verdicts);
    render(() => <PhoneTitleView id={movie?.id ?? 9} />);
  }

  it.each([
    ["a series resumes the episode saved last", series, "Resume EP03 · 02:00"],
    ["a single file resumes its position", testMovie(6, { progress: [{ episode: 0, positionSecs: 3909, updatedAt: 1 }] }), "Resume 1:05:09"],
    ["a single file without a position plays", testMovie(7), "Play"],
  ])("%s", async (_, movie, label) => {
    openTitle(movie, { [`/api/playability/${movie.id}`]: () => json("direct"), [`/api/playability/${movie.id}?episode=3`]: () => json("direct") });
    expect(await screen.findByRole("button", { name: label })).toBeTruthy();
  });

  it("shows the meta lines, the episodes and the conversion caption", async () => {
    openTitle(series, { "/api/playability/5?episode=3": () => json("remux") });
    await screen.findByRole("button", { name: "Resume EP03 · 02:00" });
    expect(screen.getByRole("heading", { name: "Show", level: 1 }).nextElementSibling!.textContent).toBe(
      "Series · 3 episodesmatroska · h264",
    );
    expect(screen.getByText("Plays on this phone")).toBeTruthy();
    expect(screen.getByText("matroska · h264 · Converted for your phone")).toBeTruthy();
    const rows = within(screen.getByRole("list")).getAllByRole("button");
    expect(rows.map((row) => row.getAttribute("aria-pressed"))).toEqual(["false", "false", "true"]);
    expect(screen.getByRole("button", { name: "Cast to a TV" })).toBeTruthy();
  });

  it("a direct title shows only the first caption", async () => {
    openTitle(testMovie(7, { container: "mp4" }), { "/api/playability/7": () => json("direct") });
    await screen.findByRole("button", { name: "Play" });
    expect(screen.getByText("Plays on this phone")).toBeTruthy();
    expect(screen.queryByText(/Converted for your phone/)).toBeNull();
  });

  it("starts a tapped episode once its verdict is known", async () => {
    const verdict = deferred<Response>();
    openTitle(series, { "/api/playability/5?episode=3": () => json("direct"), "/api/playability/5?episode=2": () => verdict.promise });
    await screen.findByRole("button", { name: "Resume EP03 · 02:00" });
    fireEvent.click(screen.getByRole("button", { name: "EP02 e2.mkv" }));
    expect(await screen.findByRole("button", { name: "Checking playback…" })).toBeTruthy();
    expect(document.querySelector("video")).toBeNull();
    verdict.resolve(json("direct"));
    await vi.waitFor(() => expect(document.querySelector("video")).not.toBeNull(), settles);
    expect(document.querySelector("video")!.getAttribute("src")).toBe("/media/tv/show/e2.mkv");
    expect(screen.getByRole("button", { name: "EP02 e2.mkv" }).getAttribute("aria-pressed")).toBe("true");
    expect(requests.filter((path) => path.startsWith("/api/playability"))).toEqual([
      "/api/playability/5?episode=3",
      "/api/playability/5?episode=2",
    ]);
  });

  it("offers to check the verdict again when it failed", async () => {
    let fails = true;
    openTitle(testMovie(7), { "/api/playability/7": () => (fails ? new Response("", { status: 500 }) : json("direct")) });
    const retry = await screen.findByRole("button", { name: "Couldn't check playback · Try again" });
    fails = false;
    fireEvent.click(retry);
    expect(await screen.findByRole("button", { name: "Play" })).toBeTruthy();
  });

  it("says when the title is gone, and asks again only for the title after a failure", async () => {
    openTitle(null);
    expect(await screen.findByText("We couldn't find that title.")).toBeTruthy();
    cleanup();
    let up = false;
    routes["/api/movie/7"] = () => (up ? json(testMovie(7)) : new Response("", { status: 502 }));
    routes["/api/playability/7"] = () => json("direct");
    render(() => <PhoneTitleView id={7} />);
    const retry = await screen.findByRole("button", { name: "Try again" });
    expect(phoneStore.offline()).toBe(true);
    up = true;
    requests = [];
    fireEvent.click(retry);
    expect(await screen.findByRole("button", { name: "Play" })).toBeTruthy();
    expect(requests[0]).toBe("/api/movie/7");
    expect(phoneStore.offline()).toBe(false);
  });

  it("shows the title's retry as busy and sends it once however often it is tapped", async () => {
    const answer = deferred<Response>();
    let attempts = 0;
    routes["/api/movie/7"] = () => (++attempts === 1 ? new Response("", { status: 502 }) : answer.promise);
    routes["/api/playability/7"] = () => json("direct");
    render(() => <PhoneTitleView id={7} />);
    const retry = await screen.findByRole("button", { name: "Try again" });
    fireEvent.click(retry);
    await vi.waitFor(() => expect(retry.getAttribute("aria-busy")).toBe("true"), settles);
    fireEvent.click(retry);
    fireEvent.click(retry);
    answer.resolve(json(testMovie(7)));
    expect(await screen.findByRole("button", { name: "Play" })).toBeTruthy();
    expect(attempts).toBe(2);
  });
});
