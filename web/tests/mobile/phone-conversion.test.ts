// @vitest-environment node
import { execFile } from "node:child_process";
import { link, mkdir, mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { promisify } from "node:util";

import type { Browser, Page, Request } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";

import { harnessJson, startHarness, type Harness } from "../support/lan";
import { fetchWithin, within } from "../support/deadline";
import { launchChromium, phoneContext } from "../support/phone";

// Titles that need a real conversion (HEVC video, AC-3 sound in Matroska), played on the phone
// page in Debian's chromium while ffmpeg is still converting them, once converted, and through the
// HLS library. Chromium plays HLS itself, so the page's own choice of player is what is tested.
const run = promisify(execFile);

let scratch: string;
let places: string;
let harness: Harness;
let browser: Browser;
const ids: Record<string, number> = {};

const origin = () => `http://127.0.0.1:${harness.info.port}`;

async function hevcClip(path: string, size: string, rate: number, seconds: number, pattern: string) {
  await run("ffmpeg", [
    "-hide_banner", "-nostdin", "-loglevel", "error", "-y",
    "-f", "lavfi", "-i", `${pattern}=size=${size}:rate=${rate}:duration=${seconds}`,
    "-f", "lavfi", "-i", `sine=frequency=440:sample_rate=48000:duration=${seconds}`,
    "-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "log-level=error",
    "-c:a", "ac3", "-f", "matroska", path,
  ]);
}

// A server of its own for each case: the session table holds two conversions, and those of the
// case before would still count as in use for a minute. Its stream starts give ffmpeg 60 s for the
// first segment, not the program's 8 s, which a loaded machine misses while converting HEVC.
async function freshServer(refresh = false) {
  await harness?.stop();
  harness = await startHarness(join(scratch, "data"), refresh ? [places] : [], refresh, { playlistWaitMs: 60_000 });
}

/** Starts the title's conversion from 0 s through the API, again when it missed the first-segment limit. */
async function startStream(id: number): Promise<{ sessionId: string; playlistUrl: string }> {
  const answers: string[] = [];
  for (let attempt = 0; attempt < 6; attempt++) {
    const reply = await fetchWithin(`${origin()}/api/stream`, {
      method: "POST",
      headers: { authorization: `Bearer ${harness.info.control}`, "content-type": "application/json" },
      body: JSON.stringify({ movieId: id, t: 0, episode: 0 }),
    });
    if (reply.status === 200) return reply.json();
    answers.push(`${reply.status} ${(await reply.text()).slice(0, 200)}`);
  }
  throw new Error(`no stream for movie ${id} in 6 starts: ${answers.join(" | ")}`);
}

async function playlistText(url: string): Promise<string> {
  const reply = await fetchWithin(`${origin()}${url}`, { headers: { authorization: `Bearer ${harness.info.control}` } });
  return reply.ok ? reply.text() : `(${reply.status})`;
}

/** The phone page on a title, with every error event of a video recorded in the page. */
async function openTitle(id: number, withoutNativeHls = false): Promise<{ page: Page; requests: Request[]; close: () => Promise<void> }> {
  const { context, page } = await phoneContext(browser, "light");
  await page.addInitScript(() => {
    const seen = window as unknown as { videoErrors: string[]; startedAt: number | null };
    seen.videoErrors = [];
    seen.startedAt = null;
    document.addEventListener(
      "playing",
      (event) => (seen.startedAt ??= (event.target as HTMLVideoElement).currentTime),
      true,
    );
    document.addEventListener(
      "error",
      (event) => {
        const video = event.target as HTMLVideoElement;
        if (video.tagName === "VIDEO") seen.videoErrors.push(`${video.error?.code} ${video.error?.message} at ${video.currentTime}`);
      },
      true,
    );
  });
  if (withoutNativeHls) await page.addInitScript(() => (HTMLMediaElement.prototype.canPlayType = () => ""));
  const requests: Request[] = [];
  page.on("request", (request) => requests.push(request));
  await page.goto(`${origin()}/#access=${harness.info.control}&route=%2Flibrary`);
  await page.getByRole("radiogroup", { name: "Show" }).waitFor();
  await page.goto(`${origin()}/#/movie/${id}`);
  await page.getByText("Converted for your phone", { exact: false }).waitFor();
  return { page, requests, close: () => context.close() };
}

interface PlayState {
  time: number;
  /** Where the video first played from: the stream's start, not ahead of it. */
  startedAt: number | null;
  errors: string[];
  notices: string[];
}

const playState = (page: Page): Promise<PlayState> =>
  page.evaluate(() => ({
    time: document.querySelector("video")?.currentTime ?? -1,
    startedAt: (window as unknown as { startedAt: number | null }).startedAt,
    errors: (window as unknown as { videoErrors: string[] }).videoErrors,
    notices: [...document.querySelectorAll('[role="alert"]')].map((alert) => alert.textContent ?? ""),
  }));

const notStarted = "This wouldn't start on your phone. Try again in a moment.";

/**
 * Taps Play and waits until the video has played past 16 s; any error or notice ends the wait. A
 * start that missed the server's limit for the first segment never reached a player, so Play is
 * tapped again.
 */
async function playsPast16s(page: Page): Promise<PlayState> {
  const deadline = Date.now() + 150_000;
  for (let start = 0; ; start++) {
    await page.getByRole("button", { name: /^(Play|Resume)/ }).tap();
    const ended = await page
      .waitForFunction(
        () =>
          (document.querySelector("video")?.currentTime ?? -1) > 16 ||
          (window as unknown as { videoErrors: string[] }).videoErrors.length > 0 ||
          document.querySelector('[role="alert"]') !== null,
        undefined,
        { timeout: Math.max(1, deadline - Date.now()) },
      )
      .then(
        () => true,
        () => false,
      );
    const state = await playState(page);
    if (!ended) throw new Error(`waited 150 s for the video to play past 16 s or a failure to show; saw ${JSON.stringify(state)}`);
    const missedTheLimit = state.time < 0 && state.errors.length === 0 && state.notices.join() === notStarted;
    if (!missedTheLimit || start === 5 || Date.now() >= deadline) return state;
    await page.getByRole("button", { name: "Dismiss" }).tap();
  }
}

function expectPlayedFromItsStart(state: PlayState) {
  expect(state).toMatchObject({ errors: [], notices: [] });
  expect(state.time).toBeGreaterThan(16);
  expect(state.startedAt).toBeLessThan(2);
}

const libraryFetched = (requests: Request[]) => requests.some((r) => /\/assets\/hls[^/]*\.js$/.test(r.url()));

beforeAll(async () => {
  scratch = await mkdtemp(join(tmpdir(), "movanith-conversion-"));
  places = join(scratch, "places");
  await mkdir(places, { recursive: true });
  // Made once, side by side. The 720p clip's busy picture keeps ffmpeg converting for a good while;
  // the long one is a still picture at a low rate, so that making it takes seconds. On a machine
  // that is busy with other work the HEVC encodes take minutes: each step has a deadline of its
  // own, so a slow one is named.
  const started = Date.now();
  const made: string[] = [];
  await within(
    Promise.all([
      hevcClip(join(places, "Busy Picture.mkv"), "1280x720", 25, 40, "testsrc2").then(() => made.push("Busy Picture")),
      hevcClip(join(places, "Long Feature.mkv"), "1920x1080", 5, 180, "smptehdbars").then(() => made.push("Long Feature")),
    ]),
    420_000,
    "the two HEVC clips",
    () => `made ${made.join(", ") || "none"} in ${Math.round((Date.now() - started) / 1000)} s`,
  );
  // The same file under other names: each is a title of its own, with sessions of its own.
  await link(join(places, "Busy Picture.mkv"), join(places, "Finished Picture.mkv"));
  await link(join(places, "Busy Picture.mkv"), join(places, "Library Picture.mkv"));
  await within(freshServer(true), 120_000, "the harness over the clips");
  for (const movie of (await harnessJson(harness.info, "/api/movies")) as Array<{ id: number; title: string }>) {
    ids[movie.title] = movie.id;
  }
  browser = await within(launchChromium(["--autoplay-policy=no-user-gesture-required"]), 60_000, "chromium");
}, 620_000);

afterAll(async () => {
  await browser?.close();
  await harness?.stop();
  if (scratch) await rm(scratch, { recursive: true, force: true });
});

describe("converted titles on the phone", { timeout: 240_000 }, () => {
  it.each([
    ["a 40 s 720p HEVC title", "Busy Picture"],
    ["a 3-minute 1080p HEVC title", "Long Feature"],
  ])("play %s past 16 s while its conversion still runs", async (_name, title) => {
    await freshServer();
    const { page, requests, close } = await openTitle(ids[title]!);
    const state = await playsPast16s(page);
    expectPlayedFromItsStart(state);
    // The page read the playlist while ffmpeg was still writing it.
    const playlist = requests.find((r) => /\/stream\/.+\/master\.m3u8$/.test(r.url()))!;
    expect(await (await playlist.response())!.text()).not.toContain("#EXT-X-ENDLIST");
    await close();
  });

  it("plays a title whose conversion has finished in the browser's own player", async () => {
    await freshServer();
    const id = ids["Finished Picture"]!;
    const { playlistUrl } = await startStream(id);
    // The start of the page reuses this session: the same title from the same offset.
    await expect
      .poll(() => playlistText(playlistUrl), { timeout: 180_000, interval: 500 })
      .toContain("#EXT-X-ENDLIST");
    const { page, requests, close } = await openTitle(id);
    const state = await playsPast16s(page);
    expectPlayedFromItsStart(state);
    expect(libraryFetched(requests)).toBe(false);
    await close();
  });

  it("plays a running conversion through the HLS library where the browser has no HLS", async () => {
    await freshServer();
    const { page, requests, close } = await openTitle(ids["Library Picture"]!, true);
    const state = await playsPast16s(page);
    expectPlayedFromItsStart(state);
    expect(libraryFetched(requests)).toBe(true);
    await close();
  });
});
