import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { testCastState } from "../shared/testCast";
import { testMovie } from "../shared/testMovie";
import { settles } from "../shared/testWaits";
import {
  adoptEarlyPairing,
  ensureAccess,
  goBack,
  heldCapability,
  loadLibrary,
  markOffline,
  navigate,
  openEventStream,
  refreshMovies,
  resetAccess,
  resetPhonePage,
  retryConnection,
  route,
  startRouting,
  takeLinkCapability,
} from "./core";
import { phoneStore } from "./store";

const cap = "c".repeat(43);

type Reply = Response | Promise<Response>;
interface Seen {
  path: string;
  init?: RequestInit;
}

let seen: Seen[];
let answer: (path: string, init?: RequestInit) => Reply;

const json = (value: unknown, status = 200) => new Response(JSON.stringify(value), { status });
const status = (code: number) => new Response(code === 204 ? null : "x", { status: code });

function deferred<T>() {
  let resolve!: (value: T) => void;
  const promise = new Promise<T>((done) => (resolve = done));
  return { promise, resolve };
}

/** A fake EventSource whose instances the test drives. */
class FakeEventSource extends EventTarget {
  static readonly CONNECTING = 0;
  static readonly OPEN = 1;
  static readonly CLOSED = 2;
  static made: FakeEventSource[] = [];
  readyState = FakeEventSource.CONNECTING;
  constructor(readonly url: string) {
    super();
    FakeEventSource.made.push(this);
  }
  close() {
    this.readyState = FakeEventSource.CLOSED;
  }
  open() {
    this.readyState = FakeEventSource.OPEN;
    this.dispatchEvent(new Event("open"));
  }
  send(data: string) {
    this.dispatchEvent(new MessageEvent("message", { data }));
  }
  fail(closed = false) {
    this.readyState = closed ? FakeEventSource.CLOSED : FakeEventSource.CONNECTING;
    this.dispatchEvent(new Event("error"));
  }
}

beforeEach(() => {
  seen = [];
  answer = (path) => (path.startsWith("/api/movies") ? json([testMovie(1)]) : path === "/api/access" ? status(204) : json({ deviceId: null }));
  vi.stubGlobal("fetch", (path: string, init?: RequestInit) => {
    seen.push({ path, init });
    if (init?.signal?.aborted) return Promise.reject(new DOMException("aborted", "AbortError"));
    const reply = Promise.resolve(answer(path, init));
    if (!init?.signal) return reply;
    // Like the browser: an abort rejects a request that has not been answered.
    return new Promise((resolve, reject) => {
      init.signal!.addEventListener("abort", () => reject(new DOMException("aborted", "AbortError")));
      reply.then(resolve, reject);
    });
  });
  FakeEventSource.made = [];
  vi.stubGlobal("EventSource", FakeEventSource);
  vi.stubGlobal("scrollTo", () => undefined);
  history.replaceState(null, "", "/");
  resetPhonePage();
});

afterEach(() => {
  resetPhonePage();
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

const paths = () => seen.map((call) => call.path);

describe("phone link and history", () => {
  it("takes a valid capability out of the address, keeping path, query and state", () => {
    history.replaceState({ keep: 1 }, "", `/?x=1#access=${cap}&route=%2Fmovie%2F12`);
    takeLinkCapability();
    expect(location.pathname + location.search + location.hash).toBe("/?x=1#/movie/12");
    expect(history.state).toEqual({ keep: 1 });
    expect(heldCapability()).toBe(cap);
  });

  it("leaves an invalid link in the address", () => {
    history.replaceState(null, "", `/#access=${cap}x&route=%2Fremote`);
    takeLinkCapability();
    expect(location.hash).toBe(`#access=${cap}x&route=%2Fremote`);
    expect(heldCapability()).toBeNull();
  });

  it("marks a foreign entry, pushes one deeper per navigation and walks back within the page", async () => {
    history.replaceState({ foreign: true }, "", "/#/movie/5");
    startRouting();
    expect(history.state).toEqual({ movanith: true, depth: 0 });
    expect(route()).toEqual({ name: "detail", id: 5 });

    // Opened straight on a title, "Library" replaces the entry instead of leaving the page.
    const length = history.length;
    goBack("/library");
    expect(history.length).toBe(length);
    expect(location.hash).toBe("#/library");
    expect(route()).toEqual({ name: "library" });

    navigate("/movie/7");
    expect(history.state).toEqual({ movanith: true, depth: 1 });
    expect(history.length).toBe(length + 1);
    navigate("/movie/7");
    expect(history.length).toBe(length + 1);
    navigate("/remote", { replace: true });
    expect(history.state).toEqual({ movanith: true, depth: 1 });
    expect(route()).toEqual({ name: "remote" });

    const popped = new Promise((done) => window.addEventListener("popstate", done, { once: true }));
    goBack("/library");
    await popped;
    expect(route()).toEqual({ name: "library" });
    expect(history.state).toEqual({ movanith: true, depth: 0 });
  });
});

describe("a phone link opened in the loaded page", () => {
  it("takes its capability from the hash, pairs with it, and shows its route once the check answered", async () => {
    history.replaceState(null, "", "/#/library");
    startRouting();
    markOffline();
    const access = deferred<Response>();
    answer = (path) => (path === "/api/access" ? access.promise : path.startsWith("/api/movies") ? json([testMovie(1)]) : json({ deviceId: null }));
    const fresh = "f".repeat(43);
    const changed = new Promise((done) => window.addEventListener("hashchange", done, { once: true }));
    location.hash = `#access=${fresh}&route=%2Fmovie%2F12`;
    await changed;
    expect(location.hash).toBe("#/movie/12");
    expect(seen[0]).toMatchObject({ path: "/api/access", init: { headers: { authorization: `Bearer ${fresh}` } } });
    // A title view made now would ask for its movie without the new cookie.
    expect(route()).toEqual({ name: "library" });
    access.resolve(status(204));
    await vi.waitFor(() => expect(route()).toEqual({ name: "detail", id: 12 }));
    expect(phoneStore.offline()).toBe(false);
    expect(heldCapability()).toBeNull();
  });

  it("leaves a hash without a valid capability to the routes alone", async () => {
    history.replaceState(null, "", "/#/library");
    startRouting();
    const changed = new Promise((done) => window.addEventListener("hashchange", done, { once: true }));
    location.hash = `#access=${"f".repeat(42)}&route=%2Fremote`;
    await changed;
    expect(location.hash).toBe(`#access=${"f".repeat(42)}&route=%2Fremote`);
    expect(route()).toEqual({ name: "library" });
    expect(seen).toEqual([]);
  });
});

describe("ensureAccess", () => {
  beforeEach(() => {
    history.replaceState(null, "", `/#access=${cap}`);
    takeLinkCapability();
  });

  it("pairs once with the Bearer capability, then probes one movie", async () => {
    const first = ensureAccess();
    expect(ensureAccess()).toBe(first);
    expect(await first).toBe(true);
    expect(paths()).toEqual(["/api/access", "/api/movies?limit=1"]);
    expect(seen[0]!.init).toMatchObject({
      method: "POST",
      headers: { authorization: `Bearer ${cap}` },
      cache: "no-store",
      credentials: "same-origin",
    });
    expect(heldCapability()).toBeNull();
    expect(await ensureAccess()).toBe(true);
    expect(seen).toHaveLength(2);
    // After a reset the cookie alone is checked.
    resetAccess();
    expect(await ensureAccess()).toBe(true);
    expect(paths().slice(2)).toEqual(["/api/movies?limit=1"]);
  });

  it("keeps the capability after a refusal and sends it again after a reset", async () => {
    answer = (path) => (path === "/api/access" ? status(401) : json([]));
    expect(await ensureAccess()).toBe(false);
    expect(paths()).toEqual(["/api/access"]);
    expect(heldCapability()).toBe(cap);
    resetAccess();
    answer = (path) => (path === "/api/access" ? status(204) : status(401));
    expect(await ensureAccess()).toBe(false);
    expect(paths()).toEqual(["/api/access", "/api/access", "/api/movies?limit=1"]);
    expect(heldCapability()).toBeNull();
  });

  it("gives up after 8 s without an answer, and at once on a refused connection", async () => {
    vi.useFakeTimers();
    answer = () => new Promise<Response>(() => undefined);
    let settled: boolean | undefined;
    void ensureAccess().then((ok) => (settled = ok));
    await vi.advanceTimersByTimeAsync(7999);
    expect(settled).toBeUndefined();
    await vi.advanceTimersByTimeAsync(1);
    expect(settled).toBe(false);
    expect(vi.getTimerCount()).toBe(0);

    resetAccess();
    answer = () => Promise.reject(new TypeError("Failed to fetch"));
    settled = undefined;
    void ensureAccess().then((ok) => (settled = ok));
    await vi.advanceTimersByTimeAsync(0);
    expect(settled).toBe(false);
    expect(vi.getTimerCount()).toBe(0);
  });
});

describe("loadLibrary and retryConnection", () => {
  it("loads the list and the cast state, asks for devices when a receiver is set, opens the stream", async () => {
    answer = (path) =>
      path.startsWith("/api/movies")
        ? json([testMovie(1), testMovie(2)])
        : path === "/api/cast/state"
          ? json({ deviceId: "tv", deviceName: "Den" })
          : json([{ id: "tv", online: true }]);
    await loadLibrary();
    await vi.waitFor(() => expect(phoneStore.devices()).toHaveLength(1), settles);
    expect(paths()).toEqual(["/api/movies?limit=1", "/api/movies", "/api/cast/state", "/api/devices"]);
    expect(phoneStore.movies().map((movie) => movie.id)).toEqual([1, 2]);
    expect(phoneStore.castState()?.deviceName).toBe("Den");
    expect(phoneStore.offline()).toBe(false);
    expect(FakeEventSource.made.map((source) => source.url)).toEqual(["/api/sse"]);
  });

  it("asks for the list and the cast state once the capability is taken, before the probe answers", async () => {
    history.replaceState(null, "", `/#access=${cap}`);
    takeLinkCapability();
    const probe = deferred<Response>();
    answer = (path) =>
      path === "/api/access"
        ? status(204)
        : path === "/api/movies?limit=1"
          ? probe.promise
          : path === "/api/movies"
            ? json([testMovie(4)])
            : json({ deviceId: null });
    const loading = loadLibrary();
    await vi.waitFor(() => expect(paths()).toEqual(["/api/access", "/api/movies?limit=1", "/api/movies", "/api/cast/state"]), settles);
    // Nothing is shown before the probe has said that the cookie admits the page.
    expect(phoneStore.movies()).toEqual([]);
    probe.resolve(json([testMovie(4)]));
    await loading;
    expect(phoneStore.movies().map((movie) => movie.id)).toEqual([4]);
    expect(seen).toHaveLength(4);
  });

  it("drops the early list when the probe refuses, and asks for nothing when the capability is refused", async () => {
    answer = (path) => (path === "/api/movies?limit=1" ? status(401) : path.startsWith("/api/movies") ? json([testMovie(5)]) : json({}));
    await loadLibrary();
    expect(phoneStore.offline()).toBe(true);
    expect(phoneStore.movies()).toEqual([]);
    expect(FakeEventSource.made).toHaveLength(0);

    resetPhonePage();
    seen = [];
    history.replaceState(null, "", `/#access=${cap}`);
    takeLinkCapability();
    answer = () => status(401);
    await loadLibrary();
    expect(paths()).toEqual(["/api/access"]);
    expect(phoneStore.offline()).toBe(true);
  });

  it("leaves no unhandled rejection when the early list is refused before the probe answers", async () => {
    const unhandled: unknown[] = [];
    const note = (reason: unknown) => unhandled.push(reason);
    process.on("unhandledRejection", note);
    try {
      const probe = deferred<Response>();
      answer = (path) => (path === "/api/movies?limit=1" ? probe.promise : path === "/api/movies" ? status(401) : json({}));
      const loading = loadLibrary();
      await vi.waitFor(() => expect(paths()).toContain("/api/movies"), settles);
      // A macrotask passes with the list refused and the probe still out, as after a restart.
      await new Promise((done) => setTimeout(done, 0));
      probe.resolve(status(401));
      await loading;
      await new Promise((done) => setTimeout(done, 0));
      expect(phoneStore.offline()).toBe(true);
      expect(unhandled).toEqual([]);
    } finally {
      process.off("unhandledRejection", note);
    }
  });

  describe("with the pairing the page started as it loaded", () => {
    // The module runs its check as it is evaluated: a fresh copy for each case.
    const loadEarly = async () => {
      vi.resetModules();
      return (await import("./early")).earlyPairing!;
    };

    it("reads the list and the cast state it asked for, and a retry asks anew", async () => {
      history.replaceState(null, "", `/#access=${cap}&route=%2Fremote`);
      const early = await loadEarly();
      // Asked for before the library's own code has run.
      const first = ["/api/access", "/api/movies?limit=1", "/api/movies", "/api/cast/state"];
      await vi.waitFor(() => expect(paths()).toEqual(first), settles);
      expect(location.hash).toBe("#/remote");
      adoptEarlyPairing(early);
      await loadLibrary();
      // Nothing asked for twice.
      expect(paths()).toEqual(first);
      expect(phoneStore.movies().map((movie) => movie.id)).toEqual([1]);
      expect(phoneStore.offline()).toBe(false);

      seen = [];
      answer = (path) => (path.startsWith("/api/movies") ? json([testMovie(2)]) : json({ deviceId: null }));
      await retryConnection();
      expect(paths()).toEqual(["/api/movies?limit=1", "/api/movies", "/api/cast/state"]);
      expect(phoneStore.movies().map((movie) => movie.id)).toEqual([2]);
    });

    it("asks for nothing more when the capability is refused", async () => {
      history.replaceState(null, "", `/#access=${cap}`);
      answer = () => status(401);
      const early = await loadEarly();
      expect(await early.check.done).toBe(false);
      adoptEarlyPairing(early);
      await loadLibrary();
      expect(paths()).toEqual(["/api/access"]);
      expect(phoneStore.offline()).toBe(true);
    });
  });

  it("clears a known cast state when the state cannot be read (HTML fallback)", async () => {
    phoneStore.setCastState({ deviceName: "Old" } as never);
    answer = (path) => (path.startsWith("/api/movies") ? json([]) : new Response("<!doctype html>", { status: 200 }));
    await loadLibrary();
    expect(phoneStore.castState()).toBeNull();
    expect(paths()).not.toContain("/api/devices");
  });

  it("stays offline with the failure text while the server refuses", async () => {
    answer = () => status(401);
    await loadLibrary();
    expect(phoneStore.offline()).toBe(true);
    await expect(retryConnection()).rejects.toThrow("Movanith is still offline");
    expect(FakeEventSource.made).toHaveLength(0);
    answer = (path) => (path.startsWith("/api/movies") ? json([testMovie(3)]) : status(500));
    await expect(retryConnection()).resolves.toBeUndefined();
    expect(phoneStore.offline()).toBe(false);
    expect(phoneStore.movies().map((movie) => movie.id)).toEqual([3]);
  });
});

describe("refreshMovies", () => {
  it("folds calls for an unchanged search into exactly one more round", async () => {
    const replies: Array<ReturnType<typeof deferred<Response>>> = [];
    answer = () => {
      const reply = deferred<Response>();
      replies.push(reply);
      return reply.promise;
    };
    const first = refreshMovies();
    const second = refreshMovies();
    const third = refreshMovies();
    expect(second).toBe(first);
    expect(third).toBe(first);
    expect(replies).toHaveLength(1);
    replies[0]!.resolve(json([testMovie(1)]));
    await vi.waitFor(() => expect(replies).toHaveLength(2), settles);
    replies[1]!.resolve(json([testMovie(2)]));
    await first;
    expect(replies).toHaveLength(2);
    expect(phoneStore.movies().map((movie) => movie.id)).toEqual([2]);
  });

  it("never lets an older answer overwrite a newer search", async () => {
    const replies = new Map<string, ReturnType<typeof deferred<Response>>>();
    answer = (path) => {
      const reply = deferred<Response>();
      replies.set(path, reply);
      return reply.promise;
    };
    phoneStore.setSearch("a");
    const older = refreshMovies();
    phoneStore.setSearch("ab");
    const newer = refreshMovies();
    replies.get("/api/movies?search=ab")!.resolve(json([testMovie(2)]));
    await newer;
    replies.get("/api/movies?search=a")!.resolve(json([testMovie(1)]));
    await older;
    expect(phoneStore.movies().map((movie) => movie.id)).toEqual([2]);
    expect(paths()).toEqual(["/api/movies?search=a", "/api/movies?search=ab"]);
  });

  it("goes offline on a failure and keeps the last list", async () => {
    answer = () => json([testMovie(4)]);
    await refreshMovies();
    answer = () => status(401);
    await refreshMovies();
    expect(phoneStore.offline()).toBe(true);
    expect(phoneStore.movies().map((movie) => movie.id)).toEqual([4]);
  });
});

describe("openEventStream", () => {
  it("follows refresh and cast events and skips what it cannot read", async () => {
    openEventStream();
    openEventStream();
    expect(FakeEventSource.made).toHaveLength(1);
    const source = FakeEventSource.made[0]!;
    source.open();
    source.send("{not json");
    source.send('{"type":"other"}');
    source.send("null");
    expect(seen).toHaveLength(0);
    const cast = { type: "cast", deviceId: "tv", deviceName: "Den", playing: "yes", title: ["x"], resync: true, dropped: 3 };
    source.send(JSON.stringify(cast));
    // Read as the desktop reads it: ill-typed fields are absent, the event's own keys are dropped.
    expect(phoneStore.castState()).toEqual(testCastState({ deviceId: "tv", deviceName: "Den" }));
    answer = () => json([testMovie(8)]);
    source.send('{"type":"refresh","added":[8],"removed":[],"updated":[]}');
    await vi.waitFor(() => expect(phoneStore.movies().map((movie) => movie.id)).toEqual([8]), settles);
    expect(paths()).toEqual(["/api/movies"]);
  });

  it("reconnects by hand on the first error and at most once per 5 s after that", async () => {
    vi.useFakeTimers({ now: 100_000 });
    answer = (path) => (path.startsWith("/api/movies") ? json([]) : json({ deviceId: null }));
    openEventStream();
    const first = FakeEventSource.made[0]!;
    first.open();
    first.fail();
    expect(phoneStore.offline()).toBe(true);
    expect(first.readyState).toBe(FakeEventSource.CLOSED);
    await vi.advanceTimersByTimeAsync(999);
    expect(FakeEventSource.made).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(FakeEventSource.made).toHaveLength(2);
    expect(paths()).toEqual(["/api/cast/state", "/api/movies"]);

    // Within 5 s of that reconnection the browser's own retry is left alone...
    const second = FakeEventSource.made[1]!;
    second.fail();
    expect(second.readyState).toBe(FakeEventSource.CONNECTING);
    await vi.advanceTimersByTimeAsync(2000);
    expect(FakeEventSource.made).toHaveLength(2);
    // ...unless the browser has closed the stream itself (a refusal).
    second.fail(true);
    await vi.advanceTimersByTimeAsync(1000);
    expect(FakeEventSource.made).toHaveLength(3);
    // A later error, more than 5 s on, takes the manual way again.
    await vi.advanceTimersByTimeAsync(5000);
    FakeEventSource.made[2]!.fail();
    await vi.advanceTimersByTimeAsync(1000);
    expect(FakeEventSource.made).toHaveLength(4);
    FakeEventSource.made[3]!.open();
    expect(phoneStore.offline()).toBe(false);
  });
});
