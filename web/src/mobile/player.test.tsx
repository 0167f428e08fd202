import { cleanup, render, screen } from "@solidjs/testing-library";
import { createRoot, createSignal, Show } from "solid-js";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";

import { defineIcons } from "../kit";
import { iconSlots } from "../shared/icons";
import { testMovie } from "../shared/testMovie";
import { settles } from "../shared/testWaits";
import type { Episode, Movie } from "../shared/types";
import { phoneApi } from "./api";
import { attachHls } from "./hlsPlayer";
import { createTitlePlayback, PhonePlayer, streamErrorText, type PlayerDescriptor } from "./player";
import { progressSaver } from "./progress";

// A stand-in for the HLS library: records what the player asks of it.
const hlsLog: string[] = [];
let hlsSupported = true;
let lastHls: { emitError: (fatal: boolean) => void } | undefined;
vi.mock("hls.js", () => {
  class FakeHls {
    static Events = { ERROR: "hlsError" };
    static isSupported = () => hlsSupported;
    private handlers: Array<(event: string, data: { fatal: boolean }) => void> = [];
    constructor() {
      hlsLog.push("new");
      lastHls = { emitError: (fatal) => this.handlers.forEach((handler) => handler("hlsError", { fatal })) };
    }
    on(_event: string, handler: (event: string, data: { fatal: boolean }) => void) {
      this.handlers.push(handler);
    }
    loadSource(url: string) {
      hlsLog.push(`load ${url}`);
    }
    attachMedia() {
      hlsLog.push("attach");
    }
    destroy() {
      hlsLog.push("destroy");
    }
  }
  return { default: FakeHls };
});

beforeAll(() => defineIcons(iconSlots));
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  vi.useRealTimers();
  hlsLog.length = 0;
  hlsSupported = true;
});

function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((done, fail) => ((resolve = done), (reject = fail)));
  return { promise, resolve, reject };
}

describe("progressSaver", () => {
  it("saves the first position, then not before 15 s, and on flush", () => {
    let clock = 0;
    const saved: number[] = [];
    const saver = progressSaver((value) => saved.push(value), { now: () => clock });
    saver.update(1);
    clock = 14_999;
    saver.update(15);
    expect(saved).toEqual([1]);
    clock = 15_000;
    saver.update(16);
    expect(saved).toEqual([1, 16]);
    saver.update(17);
    saver.flush();
    saver.flush(17);
    expect(saved).toEqual([1, 16, 17]);
  });

  it.each([NaN, Infinity, -1])("never saves %s", (value) => {
    const saved: number[] = [];
    const saver = progressSaver((v) => saved.push(v));
    saver.update(value);
    saver.flush(value);
    expect(saved).toEqual([]);
  });

  it("saves 0 once at the end, and nothing after it", () => {
    const saved: number[] = [];
    const saver = progressSaver((value) => saved.push(value));
    saver.update(598);
    saver.complete();
    saver.complete();
    saver.flush(600);
    saver.update(3);
    expect(saved).toEqual([598, 0]);
  });
});

describe("streamErrorText", () => {
  it.each([
    [{ kind: "sizeLimit" }, "Playback reached the temporary storage limit. Play again to continue from your saved position."],
    [{ kind: "busy" }, "Your computer is already preparing two videos. Stop one, or try again in a minute."],
    [{ kind: "transcodeDisabled" }, "Your computer is set not to prepare files for phones. Turn that back on in Movanith's settings."],
    [{ kind: "notStreamable" }, "Your computer couldn't prepare this file for your phone."],
    [{ kind: "movieNotFound", id: 3 }, "That title isn't in your library anymore."],
    [{ kind: "episodeNotFound" }, "That episode isn't in your library anymore. Rescan the folder and try again."],
    [{ kind: "timeout" }, "Your computer is taking too long to prepare this file. Try again."],
    [{ kind: "spawn", message: "ffmpeg exploded" }, "This wouldn't start on your phone. Try again in a moment."],
    [{ kind: "toString" }, "This wouldn't start on your phone. Try again in a moment."],
    [{ message: "no kind" }, "This wouldn't start on your phone. Try again in a moment."],
    [new TypeError("Failed to fetch"), "This wouldn't start on your phone. Try again in a moment."],
    [null, "This wouldn't start on your phone. Try again in a moment."],
  ])("%j", (failure, text) => {
    expect(streamErrorText(failure)).toBe(text);
  });
});

describe("startPlayback and restartPlayback", () => {
  const series = testMovie(4, { path: "/tv/show", childrenJson: '["e1.mkv","e2.mkv"]' });

  function playback(movie: Movie, verdict: "direct" | "remux" = "remux", current: Episode | null = null) {
    return createRoot(() => {
      const [selected, setSelected] = createSignal<number | null>(null);
      const recorded: Array<[number, number, number]> = [];
      const instance = createTitlePlayback({
        movie: () => movie,
        verdict: () => verdict,
        currentEpisode: () => current,
        selectEpisode: setSelected,
        recordProgress: (...row) => recorded.push(row),
      });
      return { instance, selected, recorded };
    });
  }

  it("plays a direct file at its resume position at once, in full screen", async () => {
    const stream = vi.spyOn(phoneApi, "startStream");
    const movie = testMovie(2, { path: "/m/a b.mp4", progress: [{ episode: 0, positionSecs: 600, updatedAt: 1 }] });
    const { instance } = playback(movie, "direct");
    expect(await instance.startPlayback(movie, "direct")).toBe("started");
    expect(instance.player()).toEqual({ src: "/media/m/a%20b.mp4", hls: false, at: 600, episode: 0, fullscreen: true });
    expect(instance.status()).toBeNull();
    expect(stream).not.toHaveBeenCalled();
  });

  it("asks for a stream and the library together, showing the status until the answer", async () => {
    const answer = deferred<{ sessionId: string; playlistUrl: string }>();
    const stream = vi.spyOn(phoneApi, "startStream").mockReturnValue(answer.promise);
    const { instance, selected } = playback(series);
    const row = { n: 2, title: "e2.mkv", positionSecs: 600 };
    const started = instance.startPlayback(series, "remux", row);
    expect(instance.status()).toBe("starting");
    expect(selected()).toBe(2);
    expect(stream).toHaveBeenCalledWith(4, 600, 2);
    expect(await instance.startPlayback(series, "remux", row)).toBe("blocked");
    answer.resolve({ sessionId: "s", playlistUrl: "/stream/s/master.m3u8" });
    expect(await started).toBe("started");
    expect(instance.player()).toEqual({ src: "/stream/s/master.m3u8", hls: true, sessionId: "s", at: 600, episode: 2, fullscreen: false });
    expect(instance.status()).toBeNull();
    expect(stream).toHaveBeenCalledTimes(1);
  });

  it("fails with the episode text before any request when the file is gone", async () => {
    const stream = vi.spyOn(phoneApi, "startStream");
    const { instance } = playback(series);
    expect(await instance.startPlayback(series, "remux", { n: 5, title: "e5" })).toBe("failed");
    expect(instance.notice()?.text).toBe("That episode isn't in your library anymore. Rescan the folder and try again.");
    expect(stream).not.toHaveBeenCalled();
  });

  it("turns a refused stream into its notice", async () => {
    vi.spyOn(phoneApi, "startStream").mockRejectedValue({ kind: "busy" });
    const { instance } = playback(testMovie(1));
    expect(await instance.startPlayback(testMovie(1), "transcode")).toBe("failed");
    expect(instance.notice()).toEqual({
      text: "Your computer is already preparing two videos. Stop one, or try again in a minute.",
      tone: "err",
      where: "play",
    });
    expect(instance.status()).toBeNull();
  });

  it("restarts once from the position reached, then stops with the restart text", async () => {
    const stream = vi
      .spyOn(phoneApi, "startStream")
      .mockResolvedValue({ sessionId: "s", playlistUrl: "/stream/s/master.m3u8" });
    const movie = testMovie(1);
    const { instance } = playback(movie);
    await instance.startPlayback(movie, "remux");
    instance.onFatal(630);
    expect(instance.status()).toBe("reconnecting");
    await vi.waitFor(() => expect(instance.player()?.at).toBe(630), settles);
    expect(stream).toHaveBeenLastCalledWith(1, 630, 0);
    instance.onFatal(640);
    expect(instance.player()).toBeNull();
    expect(instance.notice()?.text).toBe("That stream stopped. Tap to restart.");
    expect(stream).toHaveBeenCalledTimes(2);
    // A start by the user counts afresh.
    await instance.startPlayback(movie, "remux");
    instance.onFatal(5);
    await vi.waitFor(() => expect(instance.player()?.at).toBe(5), settles);
  });

  it("restarts a direct file without full screen", async () => {
    const movie = testMovie(1, { path: "/m/x.mp4" });
    const { instance } = playback(movie, "direct");
    await instance.startPlayback(movie, "direct");
    instance.onFatal(42);
    expect(instance.player()).toEqual({ src: "/media/m/x.mp4", hls: false, at: 42, episode: 0, fullscreen: false });
  });

  it("drops the late answer of a start after a reset", async () => {
    const answer = deferred<{ sessionId: string; playlistUrl: string }>();
    vi.spyOn(phoneApi, "startStream").mockReturnValue(answer.promise);
    const { instance } = playback(testMovie(1));
    const started = instance.startPlayback(testMovie(1), "remux");
    instance.reset();
    answer.resolve({ sessionId: "s", playlistUrl: "/stream/s/master.m3u8" });
    await started;
    expect(instance.player()).toBeNull();
    expect(instance.status()).toBeNull();
  });

  it("records each saved position locally and sends it", () => {
    const update = vi.spyOn(phoneApi, "updateProgress").mockResolvedValue(undefined);
    const { instance, recorded } = playback(series);
    instance.onProgress(31.5, 2);
    expect(recorded).toEqual([[4, 2, 31.5]]);
    expect(update).toHaveBeenCalledWith(4, 31.5, 2);
  });
});

describe("PhonePlayer keep-alive", () => {
  const hlsDescriptor: PlayerDescriptor = { src: "/stream/s/master.m3u8", hls: true, sessionId: "s", at: 600, episode: 0, fullscreen: false };

  function mount(descriptor: PlayerDescriptor) {
    const events = { streamErrors: [] as unknown[], fatal: [] as number[], progress: [] as number[] };
    const [shown, setShown] = createSignal(true);
    render(() => (
      <Show when={shown()}>
        <PhonePlayer
          descriptor={descriptor}
          onProgress={(s) => events.progress.push(s)}
          onStreamError={(f) => events.streamErrors.push(f)}
          onFatal={(p) => events.fatal.push(p)}
        />
      </Show>
    ));
    const video = document.querySelector("video")!;
    return { events, video, remove: () => setShown(false) };
  }

  it("reports the stream's own time every 5 s and closes on the server's refusal", async () => {
    vi.useFakeTimers();
    const progress = vi.spyOn(phoneApi, "streamProgress").mockResolvedValue(undefined);
    const { events, video } = mount(hlsDescriptor);
    Object.defineProperty(video, "currentTime", { value: 30, configurable: true });
    await vi.advanceTimersByTimeAsync(5000);
    expect(progress).toHaveBeenCalledWith("s", 30);
    progress.mockRejectedValue(new TypeError("Failed to fetch"));
    await vi.advanceTimersByTimeAsync(5000);
    expect(events.streamErrors).toEqual([]);
    progress.mockRejectedValue({ kind: "timeout" });
    await vi.advanceTimersByTimeAsync(5000);
    expect(events.streamErrors).toEqual([{ kind: "timeout" }]);
  });

  it("asks the keep-alive before a restart, and saves the title's position", async () => {
    const progress = vi.spyOn(phoneApi, "streamProgress").mockResolvedValue(undefined);
    const { events, video, remove } = mount(hlsDescriptor);
    Object.defineProperty(video, "currentTime", { value: 30, configurable: true });
    video.dispatchEvent(new Event("timeupdate"));
    expect(events.progress).toEqual([630]);
    video.dispatchEvent(new Event("error"));
    await vi.waitFor(() => expect(events.fatal).toEqual([630]), settles);
    progress.mockRejectedValue({ kind: "sizeLimit" });
    video.dispatchEvent(new Event("error"));
    await vi.waitFor(() => expect(events.streamErrors).toEqual([{ kind: "sizeLimit" }]), settles);
    expect(events.fatal).toEqual([630]);
    Object.defineProperty(video, "currentTime", { value: 31, configurable: true });
    remove();
    expect(events.progress).toEqual([630, 631]);
  });

  it("ignores a keep-alive answer that arrives after the player went", async () => {
    const answer = deferred<void>();
    vi.spyOn(phoneApi, "streamProgress").mockReturnValue(answer.promise);
    const { events, video, remove } = mount(hlsDescriptor);
    video.dispatchEvent(new Event("error"));
    remove();
    answer.reject({ kind: "timeout" });
    await new Promise((done) => setTimeout(done, 0));
    expect(events).toMatchObject({ streamErrors: [], fatal: [] });
  });

  it("shows Tap to play when the browser refuses to start", async () => {
    vi.spyOn(HTMLMediaElement.prototype, "play").mockRejectedValue(new DOMException("no", "NotAllowedError"));
    const { video } = mount({ src: "/media/a.mp4", hls: false, at: 0, episode: 0, fullscreen: false });
    video.dispatchEvent(new Event("canplay"));
    expect(await screen.findByRole("button", { name: "Tap to play" })).toBeTruthy();
    video.dispatchEvent(new Event("play"));
    await vi.waitFor(() => expect(screen.queryByRole("button", { name: "Tap to play" })).toBeNull(), settles);
  });
});

describe("attachHls", () => {
  it("plays through the library where the browser has no HLS, and destroys it on detach", async () => {
    const video = document.createElement("video");
    const fatal = vi.fn();
    const detach = await attachHls(video, "/stream/s/master.m3u8", () => false, fatal);
    expect(hlsLog).toEqual(["new", "load /stream/s/master.m3u8", "attach"]);
    lastHls!.emitError(false);
    expect(fatal).not.toHaveBeenCalled();
    lastHls!.emitError(true);
    expect(fatal).toHaveBeenCalledTimes(1);
    detach();
    expect(hlsLog.at(-1)).toBe("destroy");
  });

  it("attaches nothing for a player that went away meanwhile", async () => {
    const video = document.createElement("video");
    await attachHls(video, "/stream/s/master.m3u8", () => true, () => undefined);
    expect(hlsLog).toEqual([]);
    expect(video.getAttribute("src")).toBeNull();
  });

  it("uses the browser's own HLS when it has it, and sets the source without the library", async () => {
    vi.spyOn(HTMLMediaElement.prototype, "canPlayType").mockReturnValue("maybe");
    const load = vi.spyOn(HTMLMediaElement.prototype, "load").mockImplementation(() => undefined);
    const video = document.createElement("video");
    const detach = await attachHls(video, "/stream/s/master.m3u8", () => false, () => undefined);
    expect(video.getAttribute("src")).toBe("/stream/s/master.m3u8");
    detach();
    expect(video.getAttribute("src")).toBeNull();
    expect(load).toHaveBeenCalled();
    expect(hlsLog).toEqual([]);
  });

  it("hands the browser's own HLS a finished conversion, and the library one that still runs", async () => {
    vi.spyOn(HTMLMediaElement.prototype, "canPlayType").mockReturnValue("maybe");
    vi.stubGlobal("MediaSource", class {});
    const head = "#EXTM3U\n#EXT-X-PLAYLIST-TYPE:EVENT\n#EXT-X-MAP:URI=\"init.mp4\"\n#EXTINF:4.000000,\nseg_00000.m4s\n";
    const cases = [
      { name: "finished", playlist: `${head}#EXT-X-ENDLIST\n`, status: 200, library: false },
      { name: "still converting", playlist: head, status: 200, library: true },
      { name: "unreadable", playlist: "", status: 404, library: false },
    ];
    try {
      for (const c of cases) {
        hlsLog.length = 0;
        const fetched = vi.fn(async () => new Response(c.playlist, { status: c.status }));
        vi.stubGlobal("fetch", fetched);
        const video = document.createElement("video");
        await attachHls(video, "/stream/s/master.m3u8", () => false, () => undefined);
        expect(fetched, c.name).toHaveBeenCalledWith("/stream/s/master.m3u8", { cache: "no-store" });
        expect(hlsLog, c.name).toEqual(c.library ? ["new", "load /stream/s/master.m3u8", "attach"] : []);
        expect(video.getAttribute("src"), c.name).toBe(c.library ? null : "/stream/s/master.m3u8");
      }
    } finally {
      vi.unstubAllGlobals();
    }
  });

  it("falls back to the source when the library says the browser cannot", async () => {
    hlsSupported = false;
    const video = document.createElement("video");
    await attachHls(video, "/stream/s/master.m3u8", () => false, () => undefined);
    expect(video.getAttribute("src")).toBe("/stream/s/master.m3u8");
    expect(hlsLog).toEqual([]);
  });
});
