import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { testMovie } from "../shared/testMovie";
import { flush, installFakeBridge, Reject, type Answer, type FakeBridge } from "./testBridge";

// The component framework stays one instance while the page's own modules are loaded afresh.
vi.mock("solid-js", async (original) => ({ ...(await original<object>()) }));
vi.mock("solid-js/store", async (original) => ({ ...(await original<object>()) }));

// Each test starts from a fresh page: new store, new core state, new bridge.
async function freshPage(answers?: Record<string, Answer>) {
  vi.resetModules();
  const bridge = answers ? installFakeBridge(answers) : undefined;
  const core = await import("./core");
  const { pageStore } = await import("./store");
  const sample = await import("./sampleMode");
  return { core, store: pageStore, bridge, sample };
}

class FakeEventSource {
  static readonly CONNECTING = 0;
  static readonly OPEN = 1;
  static readonly CLOSED = 2;
  static opened: FakeEventSource[] = [];
  readyState = FakeEventSource.CONNECTING;
  onmessage: ((event: MessageEvent) => void) | null = null;
  onerror: (() => void) | null = null;
  constructor(readonly url: string) {
    FakeEventSource.opened.push(this);
  }
  close() {
    this.readyState = FakeEventSource.CLOSED;
  }
  send(data: string) {
    this.onmessage?.(new MessageEvent("message", { data }));
  }
}

const localLink = "http://127.0.0.1:6601/#desktop=cap";
const streamUrl = "http://127.0.0.1:6601/api/sse?desktop=cap";

function bootAnswers(fields: Record<string, Answer> = {}): Record<string, Answer> {
  return {
    list_places: [{ id: 1, path: "/m", name: null }],
    query_movies: [testMovie(1), testMovie(2)],
    server_url: "http://192.168.1.2:6601/#access=a",
    server_local_url: localLink,
    cast_state: null,
    ...fields,
  };
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date"] });
  FakeEventSource.opened = [];
  vi.stubGlobal("EventSource", FakeEventSource);
});

afterEach(() => {
  delete window.movanithBridge;
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe("texts", () => {
  it.each([
    ["x".repeat(160), "x".repeat(160)],
    ["x".repeat(161), `${"x".repeat(159)}…`],
    ["   \n\t ", "The reason is unknown."],
    ["", "The reason is unknown."],
    ["  a \n\n b\tc  ", "a b c"],
  ])("shortReason of %j", async (input, expected) => {
    const { core } = await freshPage();
    expect(core.shortReason(input)).toBe(expected);
    expect(core.shortReason(new Error(input))).toBe(expected);
  });

  it.each([
    [{ kind: "pairingRequired", device: "Apple TV" }, "Den · LG", null],
    [{ kind: "deviceNotFound" }, "Den · LG C3", "Den isn't answering. It may be asleep — try turning it on, or pick another screen."],
    [{ kind: "serverNotRunning" }, null, "Movanith's local server isn't running. Restart Movanith."],
    [{ kind: "movieNotFound" }, "Den", "That video is no longer in your library. Refresh your library, then try again."],
    [{ kind: "unsupported", message: "x" }, null, "That screen can't play this file. Try watching it on your phone."],
    [{ kind: "busy" }, "Den", "Something went wrong talking to Den. Try again, or pick another screen."],
    ["plain text", "", "Something went wrong talking to That screen. Try again, or pick another screen."],
  ])("castErrorText of %j on %j", async (failure, device, expected) => {
    const { core } = await freshPage();
    expect(core.castErrorText(failure, device)).toBe(expected);
  });

  it("a pairing failure clears a shown cast error", async () => {
    const { core, store } = await freshPage();
    core.showCastError({ kind: "busy" }, "Den");
    expect(store.castError()).not.toBeNull();
    core.showCastError({ kind: "pairingRequired" }, "Den");
    expect(store.castError()).toBeNull();
  });
});

describe("cast state and clock", () => {
  const state = (fields: object) => ({ deviceId: "d", title: "T", movieId: 1, ...fields });

  it("ticks only while playing above 0", async () => {
    const { core, store } = await freshPage();
    core.applyCastState(state({ playing: true, positionSecs: 0 }));
    vi.advanceTimersByTime(5000);
    expect(store.castPosition()).toBe(0);

    core.applyCastState(state({ playing: true, positionSecs: 120 }));
    vi.advanceTimersByTime(5000);
    expect(store.castPosition()).toBeCloseTo(125, 5);

    core.applyCastState(state({ playing: false, positionSecs: 130 }));
    vi.advanceTimersByTime(5000);
    expect(store.castPosition()).toBe(130);
    expect(vi.getTimerCount()).toBe(0);
  });

  it("reads ill-typed fields as absent and sets the stream error", async () => {
    const { core, store } = await freshPage();
    core.applyCastState({ deviceId: 5, title: ["x"], positionSecs: Infinity, playing: "yes", streamError: "ffmpeg died" });
    expect(store.castState()).toMatchObject({ deviceId: null, title: null, positionSecs: 0, playing: false });
    expect(store.castPosition()).toBe(0);
    expect(store.castError()).toBe("ffmpeg died");
    core.applyCastState(state({}));
    expect(store.castError()).toBeNull();
    core.applyCastState("not a state");
    expect(store.castState()).toBeNull();
  });

  it("closing the picker drops its error and the pending title; the link route is kept only when opening", async () => {
    const { store } = await freshPage();
    store.setCastOpen(true);
    store.setCastError("x");
    store.setPendingCast(4);
    store.setCastOpen(false);
    expect([store.castError(), store.pendingCast()]).toEqual([null, null]);
    store.setQrOpen(true, "#/movie/3");
    expect([store.qrOpen(), store.qrRoute()]).toEqual([true, "#/movie/3"]);
    store.setQrOpen(false, "#/movie/3");
    expect([store.qrOpen(), store.qrRoute()]).toEqual([false, null]);
  });
});

describe("boot", () => {
  it("stores every answer and registers each listener once, also across retries", async () => {
    const { core, store, bridge } = await freshPage(
      bootAnswers({ cast_state: { deviceId: "d", title: "T", movieId: 2, playing: false } }),
    );
    await core.bootPage();
    expect(store.ready()).toBe(true);
    expect(store.initError()).toBeNull();
    expect(store.places()).toHaveLength(1);
    expect(store.movies().map((movie) => movie.id)).toEqual([1, 2]);
    expect(store.serverUrl()).toBe("http://192.168.1.2:6601/#access=a");
    expect(store.castState()?.movieId).toBe(2);
    expect(vi.getTimerCount()).toBe(0); // both links known: no polling
    await core.retryBoot();
    await flush();
    expect(bridge!.listeners("library:refresh")).toBe(1);
    expect(bridge!.listeners("library:scan-progress")).toBe(1);
    expect(FakeEventSource.opened.map((source) => source.url)).toEqual([streamUrl]);
  });

  it.each([
    ["places", { list_places: new Reject("database is locked") }, "database is locked"],
    ["movies", { query_movies: new Reject("no such table: movies") }, "no such table: movies"],
    ["both (places first)", { list_places: new Reject("a"), query_movies: new Reject("b") }, "a"],
  ])("a failure of %s shows the start error", async (_, fields, text) => {
    const { core, store } = await freshPage(bootAnswers(fields));
    await core.bootPage();
    expect(store.ready()).toBe(true);
    expect(store.initError()).toBe(text);
  });

  it("ignores failures of the links and the cast state, and retry boots again", async () => {
    const answers = bootAnswers({
      list_places: new Reject("locked"),
      server_url: new Reject("x"),
      cast_state: new Reject("y"),
    });
    const { core, store, bridge } = await freshPage(answers);
    await core.bootPage();
    expect(store.initError()).toBe("locked");
    answers.list_places = [];
    const retry = core.retryBoot();
    expect([store.ready(), store.initError()]).toEqual([false, null]);
    await retry;
    expect([store.ready(), store.initError()]).toEqual([true, null]);
    expect(bridge!.calls.filter((call) => call.command === "list_places")).toHaveLength(2);
  });

  it("asks for a missing phone link once a second, at most 30 times", async () => {
    const answers = bootAnswers({ server_url: null });
    const { core, store, bridge } = await freshPage(answers);
    await core.bootPage();
    const asks = () => bridge!.calls.filter((call) => call.command === "server_url").length - 1;
    for (let second = 1; second <= 35; second++) {
      vi.advanceTimersByTime(1000);
      await flush();
    }
    expect(asks()).toBe(30);
    expect(bridge!.calls.filter((call) => call.command === "server_local_url")).toHaveLength(1);
    expect(vi.getTimerCount()).toBe(0);
    expect(store.serverUrl()).toBeNull();
  });

  it("stops polling as soon as the link answers", async () => {
    const answers = bootAnswers({ server_url: new Reject("not yet") });
    const { core, store, bridge } = await freshPage(answers);
    await core.bootPage();
    vi.advanceTimersByTime(3000);
    await flush();
    answers.server_url = "http://10.0.0.2:6600/#access=b";
    vi.advanceTimersByTime(1000);
    await flush();
    expect(store.serverUrl()).toBe("http://10.0.0.2:6600/#access=b");
    vi.advanceTimersByTime(10_000);
    expect(bridge!.calls.filter((call) => call.command === "server_url")).toHaveLength(5);
  });
});

describe("event stream", () => {
  async function connected(answers: Record<string, Answer> = {}) {
    const page = await freshPage(bootAnswers(answers));
    await page.core.bootPage();
    await flush();
    const source = FakeEventSource.opened[0]!;
    return { ...page, source };
  }

  it("stores cast events, reloads on a resync, ignores refresh and junk", async () => {
    const { store, bridge, source } = await connected();
    expect(source.url).toBe(streamUrl);
    const reloads = () => bridge!.calls.filter((call) => call.command === "query_movies").length;
    source.send(JSON.stringify({ type: "cast", deviceId: "d", title: "T", movieId: 1, playing: true, positionSecs: 3 }));
    expect(store.castState()?.title).toBe("T");
    expect(reloads()).toBe(1);
    source.send(JSON.stringify({ type: "cast", deviceId: "d", title: "U", resync: true, dropped: 4 }));
    await flush();
    expect(reloads()).toBe(2);
    for (const junk of ["{", "null", "[1]", '"cast"', JSON.stringify({ type: "refresh", added: [9] })]) {
      source.send(junk);
    }
    await flush();
    expect(store.castState()?.title).toBe("U");
    expect(reloads()).toBe(2);
  });

  it("leaves a short retry to the EventSource and reopens after 5 s", async () => {
    const { bridge, source } = await connected();
    const asks = () => bridge!.calls.filter((call) => call.command === "server_local_url").length;
    vi.advanceTimersByTime(4000);
    source.onerror!();
    await flush();
    expect([asks(), FakeEventSource.opened.length]).toEqual([1, 1]);
    vi.advanceTimersByTime(1000);
    source.onerror!();
    await flush();
    expect(asks()).toBe(2);
    expect(source.readyState).toBe(FakeEventSource.CLOSED);
    expect(FakeEventSource.opened.map((opened) => opened.url)).toEqual([streamUrl, streamUrl]);
  });

  it("a closed stream reopens, but never sooner than 5 s after its opening", async () => {
    const { bridge, source } = await connected();
    vi.advanceTimersByTime(1000);
    source.readyState = FakeEventSource.CLOSED;
    source.onerror!();
    await flush();
    expect(FakeEventSource.opened).toHaveLength(1);
    vi.advanceTimersByTime(4000);
    await flush();
    expect(bridge!.calls.filter((call) => call.command === "server_local_url")).toHaveLength(2);
    expect(FakeEventSource.opened).toHaveLength(2);
  });

  it("follows a new link and stays without a stream on a null answer", async () => {
    const answers = bootAnswers();
    const { source, bridge } = await connected(answers);
    bridge!.answers.server_local_url = "http://127.0.0.1:6605/#desktop=new";
    vi.advanceTimersByTime(6000);
    source.onerror!();
    await flush();
    const second = FakeEventSource.opened[1]!;
    expect(second.url).toBe("http://127.0.0.1:6605/api/sse?desktop=new");
    bridge!.answers.server_local_url = null;
    vi.advanceTimersByTime(6000);
    second.onerror!();
    await flush();
    expect(FakeEventSource.opened).toHaveLength(2);
    expect(second.readyState).toBe(FakeEventSource.CLOSED);
  });

  it("opens nothing for a link without the desktop key", async () => {
    await connected({ server_local_url: "http://127.0.0.1:6601/#access=x" });
    expect(FakeEventSource.opened).toHaveLength(0);
  });
});

describe("movie list", () => {
  const ids = (list: Array<{ id: number }>) => list.map((movie) => movie.id);

  async function withList(initial: number[], known: Record<number, ReturnType<typeof testMovie> | null>) {
    const page = await freshPage({
      query_movie: ({ id }: Record<string, unknown>) => (id as number) in known ? known[id as number] : null,
      query_movies: () => Object.values(known).filter(Boolean),
    });
    page.store.setMovies(initial.map((id) => testMovie(id)));
    return page;
  }

  it("applies up to 24 changes entry by entry and reloads above", async () => {
    const known = Object.fromEntries(Array.from({ length: 30 }, (_, k) => [k + 1, testMovie(k + 1)]));
    const { core, bridge } = await withList([], known);
    await core.movieList.applySummary({ added: Array.from({ length: 24 }, (_, k) => k + 1), removed: [], updated: [] });
    expect(bridge!.calls.map((call) => call.command)).toEqual(Array(24).fill("query_movie"));
    bridge!.calls.length = 0;
    await core.movieList.applySummary({ added: Array.from({ length: 25 }, (_, k) => k + 1), removed: [], updated: [] });
    expect(bridge!.calls.map((call) => call.command)).toEqual(["query_movies"]);
  });

  it("fetches an id once, restores a removed-and-updated one, drops null answers, sorts by id", async () => {
    const { core, store, bridge } = await withList([1, 2, 3, 4], {
      2: testMovie(2, { title: "again" }),
      9: testMovie(9),
      5: testMovie(5),
      3: null,
    });
    const before = store.movies()[0];
    await core.movieList.applySummary({ added: [9, 5, 9], removed: [2, 4], updated: [2, 3, 5] });
    expect(bridge!.calls.map((call) => call.args.id)).toEqual([9, 5, 2, 3]);
    expect(ids(store.movies())).toEqual([1, 2, 5, 9]);
    expect(store.movies()[1]!.title).toBe("again");
    expect(store.movies()[0]).toBe(before); // an unchanged entry keeps its identity
  });

  it("changes nothing for an empty summary and keeps the list when a fetch fails", async () => {
    const { core, store, bridge } = await withList([1, 2], {});
    await core.movieList.applySummary({ added: [], removed: [], updated: [] });
    expect(bridge!.calls).toEqual([]);
    bridge!.answers.query_movie = new Reject("db gone");
    await expect(core.movieList.applySummary({ added: [7], removed: [1], updated: [] })).rejects.toThrow("db gone");
    expect(ids(store.movies())).toEqual([1, 2]);
  });

  it("applies a summary that arrives during a reload on top of the reload", async () => {
    let release!: () => void;
    const { core, store, bridge } = await withList([1], { 1: testMovie(1), 2: testMovie(2), 3: testMovie(3) });
    bridge!.answers.query_movies = () =>
      new Promise((done) => (release = () => done([testMovie(1), testMovie(2)])));
    const reload = core.movieList.reload();
    const summary = core.movieList.applySummary({ added: [3], removed: [1], updated: [] });
    await flush();
    expect(bridge!.calls.map((call) => call.command)).toEqual(["query_movies"]);
    release();
    await Promise.all([reload, summary]);
    expect(ids(store.movies())).toEqual([2, 3]);
  });

  it("keeps a change announced while the first list is on its way", async () => {
    let answerList!: () => void;
    const page = await freshPage(
      bootAnswers({
        // The list as it stood when asked for: no cover yet.
        query_movies: () => new Promise((done) => (answerList = () => done([testMovie(1), testMovie(2)]))),
        query_movie: ({ id }: Record<string, unknown>) => testMovie(id as number, { cover: "/covers/2.jpg" }),
      }),
    );
    const boot = page.core.bootPage();
    await flush();
    // The cover backfill announces movie 2 before the list's answer arrives.
    page.bridge!.emit("library:refresh", { added: [], removed: [], updated: [2] });
    answerList();
    await boot;
    await flush(30);
    expect(page.store.movies().find((movie) => movie.id === 2)?.cover).toContain("/covers/2.jpg");
    expect(page.bridge!.listeners("library:refresh")).toBe(1);
  });

  it("follows library:refresh from the core, a payload that is no summary reloads", async () => {
    const page = await freshPage(bootAnswers({ query_movie: ({ id }: Record<string, unknown>) => testMovie(id as number, { title: "new" }) }));
    await page.core.bootPage();
    await flush();
    page.bridge!.emit("library:refresh", { added: [7], removed: [1], updated: [] });
    await flush(30);
    expect(ids(page.store.movies())).toEqual([2, 7]);
    page.bridge!.emit("library:refresh", "junk");
    await flush(30);
    expect(ids(page.store.movies())).toEqual([1, 2]);
  });
});

describe("scan progress", () => {
  const scanAnswers = (extra: Record<string, Answer> = {}) => bootAnswers({ refresh_library: null, ...extra });

  it("shows progress only during a refresh started here, and clears it at the end", async () => {
    let finish!: () => void;
    const { core, store, bridge } = await freshPage(
      scanAnswers({ refresh_library: () => new Promise((done) => (finish = () => done(null))) }),
    );
    await core.bootPage();
    await flush();
    bridge!.emit("library:scan-progress", { path: "/m/a", found: 1 });
    expect(store.scan()).toBeNull();
    const rescan = core.rescanLibrary();
    await flush();
    bridge!.emit("library:scan-progress", { path: "/m/b", found: 4 });
    expect(store.scan()).toEqual({ path: "/m/b", found: 4 });
    bridge!.emit("library:scan-progress", "junk");
    expect(store.scan()).toEqual({ path: "/m/b", found: 4 });
    finish();
    await rescan;
    expect(store.scan()).toBeNull();
    bridge!.emit("library:scan-progress", { path: "/m/c", found: 5 });
    expect(store.scan()).toBeNull();
  });

  it("a refused registration fails the rescan unsent and is tried again next time", async () => {
    const { core, bridge } = await freshPage(scanAnswers());
    bridge!.refuse.add("library:scan-progress");
    await core.bootPage();
    await expect(core.rescanLibrary()).rejects.toBe("event library:scan-progress not allowed");
    expect(bridge!.calls.some((call) => call.command === "refresh_library")).toBe(false);
    bridge!.refuse.clear();
    await core.rescanLibrary();
    expect(bridge!.calls.filter((call) => call.command === "refresh_library")).toHaveLength(1);
    expect(bridge!.listeners("library:scan-progress")).toBe(1);
  });

  it("a refused refresh listener leaves the page working and is not retried", async () => {
    const { core, store, bridge } = await freshPage(scanAnswers());
    bridge!.refuse.add("library:refresh");
    await core.bootPage();
    bridge!.refuse.clear();
    await core.retryBoot();
    await flush();
    expect(store.initError()).toBeNull();
    expect(bridge!.listeners("library:refresh")).toBe(0);
  });
});

describe("commands", () => {
  it("sends camelCase arguments and unwraps answers and failures", async () => {
    const { bridge } = await freshPage({
      cast_play: new Reject({ kind: "deviceNotFound", id: "x" }),
      cast_pause: new Reject("socket closed"),
      add_place: null,
      playability: "remux",
      query_movie: testMovie(3, { cover: "/data/cover/3 #a.jpg" }),
      query_movies: [testMovie(1, { cover: "/c/1.jpg" }), { id: "bad" }, null],
      "plugin:dialog|open": ["/a", "/b"],
      remove_place: new Reject("no such folder"),
    });
    const { dataLayer } = await import("./dataLayer");
    await expect(dataLayer.castPlay("x", 3)).rejects.toEqual({ kind: "deviceNotFound", id: "x" });
    await expect(dataLayer.castPause("x")).rejects.toEqual({ kind: "protocol", message: "socket closed" });
    await expect(dataLayer.removePlace(4)).rejects.toThrow(new Error("no such folder"));
    expect(await dataLayer.addPlace("/v", "v")).toBeUndefined();
    expect(await dataLayer.playability(3)).toBe("remux");
    expect((await dataLayer.queryMovie(3))?.cover).toBe("asset://localhost/data/cover/3%20%23a.jpg");
    expect((await dataLayer.queryMovies()).map((movie) => movie.cover)).toEqual(["asset://localhost/c/1.jpg"]);
    expect(await dataLayer.pickFolder()).toBeNull();
    expect(bridge!.calls).toEqual([
      { command: "cast_play", args: { deviceId: "x", movieId: 3, episode: 0 } },
      { command: "cast_pause", args: { deviceId: "x" } },
      { command: "remove_place", args: { id: 4 } },
      { command: "add_place", args: { path: "/v", name: "v" } },
      { command: "playability", args: { movieId: 3, episode: 0 } },
      { command: "query_movie", args: { id: 3 } },
      { command: "query_movies", args: {} },
      {
        command: "plugin:dialog|open",
        args: { directory: true, multiple: false, title: "Choose a folder with your videos" },
      },
    ]);
  });

  it("adding a folder stores it, lists the folders and rescans", async () => {
    const { core, store, bridge } = await freshPage(
      bootAnswers({ add_place: null, refresh_library: null, list_places: [{ id: 1, path: "/m", name: "m" }] }),
    );
    await core.addFolder("/m", "m");
    expect(bridge!.calls.map((call) => call.command)).toEqual(["add_place", "list_places", "refresh_library"]);
    expect(store.places()).toHaveLength(1);
  });
});

describe("sample mode", () => {
  it("answers every operation from the sample library without a bridge", async () => {
    const { core, store, sample } = await freshPage();
    sample.resetSampleLibrary();
    const { dataLayer } = await import("./dataLayer");
    await core.bootPage();
    expect(store.movies().length).toBe(12);
    expect(FakeEventSource.opened).toHaveLength(0);
    expect(await dataLayer.pickFolder()).toBe("/Volumes/Movies");
    await dataLayer.addPlace("/x", null);
    expect((await dataLayer.listPlaces()).at(-1)).toEqual({ id: 3, path: "/x", name: null });
    expect((await dataLayer.queryMovies("  blade ")).map((movie) => movie.title)).toEqual(["Blade Runner 2049"]);
    expect(await dataLayer.queryMovie(999)).toBeNull();
    expect(await dataLayer.playability(2)).toBe("transcode");
    expect(await dataLayer.playability(999)).toBe("transcode");
    expect([await dataLayer.getConfig("k"), await dataLayer.isAutoLaunchEnabled(), await dataLayer.checkUpdate()]).toEqual([null, false, false]);
    await dataLayer.removePlace(1);
    expect(await dataLayer.queryMovies()).toEqual([]);

    const airplay = "airplay:192.168.1.30:7000";
    await expect(dataLayer.castPlay(airplay, 1)).rejects.toEqual({ kind: "pairingRequired", device: "Apple TV 4K" });
    const dlna = (await dataLayer.discoverDevices())[0]!;
    expect(await dataLayer.selectDevice(dlna.id)).toMatchObject({ deviceId: dlna.id, deviceName: "Living Room TV" });
    sample.resetSampleLibrary();
    expect(await dataLayer.castPlay(dlna.id, 1)).toMatchObject({ movieId: 1, title: "Interstellar", playing: true, positionSecs: 0 });
    expect(await dataLayer.castPause(dlna.id)).toMatchObject({ playing: false });
    expect(await dataLayer.castStop(dlna.id)).toMatchObject({ deviceId: null, movieId: null, title: null, episode: 0, volume: 0.6 });
  });

  it("a rescan shows the folders being read, then clears", async () => {
    const { core, store, sample } = await freshPage();
    sample.resetSampleLibrary();
    await core.bootPage();
    const seen: unknown[] = [];
    const rescan = core.rescanLibrary();
    seen.push(store.scan());
    await rescan;
    expect(seen).toEqual([{ path: "all media folders", found: 0 }]);
    expect(store.scan()).toBeNull();
    store.setPlaces([{ id: 1, path: "/Volumes/Movies", name: null }]);
    const second = core.rescanLibrary();
    expect(store.scan()).toEqual({ path: "/Volumes/Movies", found: 0 });
    await second;
  });

  it("opens a website without an opener, and fails only when the window is blocked", async () => {
    await freshPage();
    const { dataLayer } = await import("./dataLayer");
    const opened = { opener: {} as unknown };
    const open = vi.spyOn(window, "open").mockReturnValueOnce(opened as Window).mockReturnValueOnce(null);
    await dataLayer.openWebsite("https://example.org/");
    expect(opened.opener).toBeNull();
    await expect(dataLayer.openWebsite("https://example.org/")).rejects.toThrow("browser_blocked");
    open.mockRestore();
  });
});
