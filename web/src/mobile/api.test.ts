import { afterEach, describe, expect, it, vi } from "vitest";

import { testCastState } from "../shared/testCast";
import { testMovie } from "../shared/testMovie";
import { getJson, mediaUrl, phoneApi, postJson } from "./api";

interface Call {
  path: string;
  init: RequestInit | undefined;
}

/** A fetch that answers every request with the given reply, noting each call. */
function fakeFetch(reply: (path: string) => Response | Promise<Response>): Call[] {
  const calls: Call[] = [];
  vi.stubGlobal("fetch", async (path: string, init?: RequestInit) => {
    calls.push({ path, init });
    return reply(path);
  });
  return calls;
}

const json = (value: unknown, status = 200) =>
  new Response(JSON.stringify(value), { status, headers: { "content-type": "application/json" } });
const text = (body: string, status: number) => new Response(body, { status });
const html = () => text("<!doctype html><div id=app></div>", 200);
const refused = () => Promise.reject(new TypeError("Failed to fetch"));

afterEach(() => vi.unstubAllGlobals());

describe("mediaUrl", () => {
  it.each([
    ["/home/u/a b.mkv", "/media/home/u/a%20b.mkv"],
    ["/home/u/back\\slash.mkv", "/media/home/u/back%5Cslash.mkv"],
    ["D:\\Films\\x.mkv", "/media/D%3A%5CFilms%5Cx.mkv"],
    ["/m/#1 ?what% <b>.mp4", "/media/m/%231%20%3Fwhat%25%20%3Cb%3E.mp4"],
    ["/m/caf\u00e9.mkv", "/media/m/caf%C3%A9.mkv"],
  ])("%s → %s", (path, url) => {
    expect(mediaUrl(path)).toBe(url);
  });
});

describe("request functions", () => {
  it("getJson answers parsed JSON and fails with the path and status otherwise", async () => {
    fakeFetch((path) => (path === "/ok" ? json([1]) : path === "/html" ? html() : text("unauthorized", 401)));
    await expect(getJson("/ok")).resolves.toEqual([1]);
    await expect(getJson("/api/movies")).rejects.toThrow("/api/movies → 401");
    await expect(getJson("/html")).rejects.toThrow(SyntaxError);
  });

  it("postJson sends JSON and throws plain objects", async () => {
    const calls = fakeFetch((path) =>
      path === "/ok"
        ? json({ fine: true })
        : path === "/cast-error"
          ? json({ kind: "sessionChanged" }, 409)
          : text("internal error", 500),
    );
    await expect(postJson("/ok", { a: 1 })).resolves.toEqual({ fine: true });
    expect(calls[0]!.init).toMatchObject({ method: "POST", body: '{"a":1}', headers: { "content-type": "application/json" } });
    await expect(postJson("/cast-error", {})).rejects.toEqual({ kind: "sessionChanged" });
    await expect(postJson("/text", {})).rejects.toEqual({ kind: "protocol", message: "HTTP 500" });
  });
});

describe("phoneApi", () => {
  it("queryMovies appends the untrimmed search only when the trimmed one is not empty", async () => {
    const calls = fakeFetch(() => json([testMovie(1, { cover: "/data/cover/1 a.jpg" }), testMovie(2)]));
    const list = await phoneApi.queryMovies("");
    await phoneApi.queryMovies("   ");
    await phoneApi.queryMovies(" a&b ");
    expect(calls.map((call) => call.path)).toEqual(["/api/movies", "/api/movies", "/api/movies?search=%20a%26b%20"]);
    expect(list.map((movie) => movie.cover)).toEqual(["/media/data/cover/1%20a.jpg", null]);
  });

  it.each([
    ["HTML", html],
    ["an object", () => json({ movies: [] })],
    ["a list of texts", () => json(["a"])],
  ])("queryMovies fails on a body of %s", async (_, reply) => {
    fakeFetch(reply);
    await expect(phoneApi.queryMovies("")).rejects.toThrow();
  });

  it("queryMovie answers the movie, null for 404, and fails on other statuses", async () => {
    fakeFetch((path) =>
      path === "/api/movie/1" ? json(testMovie(1, { cover: "/c/1.jpg" })) : path === "/api/movie/2" ? text("", 404) : text("", 500),
    );
    expect((await phoneApi.queryMovie(1))?.cover).toBe("/media/c/1.jpg");
    expect(await phoneApi.queryMovie(2)).toBeNull();
    await expect(phoneApi.queryMovie(3)).rejects.toThrow("/api/movie/3 → 500");
  });

  it("playability asks for an episode only above 0", async () => {
    const calls = fakeFetch(() => json("remux"));
    expect(await phoneApi.playability(4)).toBe("remux");
    await phoneApi.playability(4, 2);
    expect(calls.map((call) => call.path)).toEqual(["/api/playability/4", "/api/playability/4?episode=2"]);
  });

  it("startStream answers the stream or throws the server's object, else a spawn failure", async () => {
    const calls = fakeFetch((): Response => json({ sessionId: "s1", playlistUrl: "/stream/s1/master.m3u8" }));
    expect(await phoneApi.startStream(3, 600, 2)).toEqual({ sessionId: "s1", playlistUrl: "/stream/s1/master.m3u8" });
    expect(JSON.parse(String(calls[0]!.init?.body))).toEqual({ movieId: 3, t: 600, episode: 2 });
    fakeFetch(() => json({ kind: "busy" }, 503));
    await expect(phoneApi.startStream(3)).rejects.toEqual({ kind: "busy" });
    fakeFetch(() => text("internal error", 500));
    await expect(phoneApi.startStream(3)).rejects.toEqual({ kind: "spawn", message: "HTTP 500" });
  });

  it("streamProgress tells a server's refusal from a request without an answer", async () => {
    const calls = fakeFetch(() => new Response(null, { status: 204 }));
    await phoneApi.streamProgress("a/b", 30);
    expect(calls[0]).toMatchObject({ path: "/api/stream/a%2Fb/progress", init: { body: '{"seconds":30}' } });
    fakeFetch(() => json({ kind: "sizeLimit" }, 507));
    await expect(phoneApi.streamProgress("s", 1)).rejects.toEqual({ kind: "sizeLimit" });
    fakeFetch(() => text("unauthorized", 401));
    await expect(phoneApi.streamProgress("s", 1)).rejects.toEqual({ kind: "timeout" });
    fakeFetch(refused);
    await expect(phoneApi.streamProgress("s", 1)).rejects.toBeInstanceOf(TypeError);
  });

  it("updateProgress is kept alive and never fails", async () => {
    const calls = fakeFetch(refused);
    await expect(phoneApi.updateProgress(5, 12.5, 3)).resolves.toBeUndefined();
    expect(calls[0]!.init).toMatchObject({ method: "POST", keepalive: true, body: '{"movieId":5,"positionSecs":12.5,"episode":3}' });
  });

  it("discoverDevices marks a receiver online only when the server said true", async () => {
    fakeFetch(() => json([{ id: "a", online: true }, { id: "b", online: "yes" }, { id: "c" }]));
    expect((await phoneApi.discoverDevices()).map((device) => device.online)).toEqual([true, false, false]);
  });

  it("castState fails on the page fallback that answers before the cast routes exist", async () => {
    fakeFetch(html);
    await expect(phoneApi.castState()).rejects.toThrow();
    fakeFetch(() => json([]));
    await expect(phoneApi.castState()).rejects.toThrow();
    fakeFetch(() => json({ deviceId: "tv", deviceName: "Den" }));
    await expect(phoneApi.castState()).resolves.toMatchObject({ deviceName: "Den" });
  });

  it.each([
    ["castState", () => phoneApi.castState()],
    ["a cast command", () => phoneApi.castPlay("tv", 7)],
  ])("%s reads ill-typed fields as absent", async (_, ask) => {
    fakeFetch(() => json({ deviceId: "tv", movieId: "7", playing: "false", positionSecs: "12", title: { x: 1 }, mode: "hls" }));
    expect(await ask()).toEqual(testCastState({ deviceId: "tv" }));
  });

  it("cast commands post their bodies and never a volume or offset", async () => {
    const calls = fakeFetch(() => json({ deviceId: "tv" }));
    await phoneApi.selectDevice("tv");
    await phoneApi.castPlay("tv", 9);
    await phoneApi.castPlay("tv", 9, 2);
    await phoneApi.castPause("tv");
    await phoneApi.castStop("tv");
    await phoneApi.castSeek("tv", 95.5);
    expect(calls.map((call) => [call.path, JSON.parse(String(call.init?.body))])).toEqual([
      ["/api/cast/select", { deviceId: "tv" }],
      ["/api/cast/play", { deviceId: "tv", movieId: 9, episode: 0 }],
      ["/api/cast/play", { deviceId: "tv", movieId: 9, episode: 2 }],
      ["/api/cast/pause", { deviceId: "tv" }],
      ["/api/cast/stop", { deviceId: "tv" }],
      ["/api/cast/seek", { deviceId: "tv", positionSecs: 95.5 }],
    ]);
    fakeFetch(() => json({ kind: "deviceNotFound", id: "tv" }, 404));
    await expect(phoneApi.castPause("tv")).rejects.toEqual({ kind: "deviceNotFound", id: "tv" });
  });
});
