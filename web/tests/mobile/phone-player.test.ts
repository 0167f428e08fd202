// @vitest-environment node
import { execFile } from "node:child_process";
import { mkdir, mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { promisify } from "node:util";

import type { Browser, BrowserContext, Page, Request } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it, onTestFinished } from "vitest";

import { filmsWithLength, harnessJson, startHarness, webRoot, type Harness } from "../support/lan";
import { fetchWithin, within } from "../support/deadline";
import { launchChromium, phoneContext } from "../support/phone";

// Playback on the phone in Debian's chromium against the real LAN server: a direct MP4 and
// remuxed MKV titles over HLS, with resume positions saved through the page.
const artifacts = resolve(webRoot, "../test-artifacts/mobile");
const run = promisify(execFile);

let scratch: string;
let harness: Harness;
let browser: Browser;
let origin: string;
const ids: Record<string, number> = {};

interface MovieRow {
  id: number;
  title: string | null;
  progress?: Array<{ episode: number; positionSecs: number }>;
}

async function clip(path: string, seconds: number, format: "mp4" | "matroska") {
  await run("ffmpeg", [
    "-hide_banner", "-nostdin", "-loglevel", "error", "-y",
    "-f", "lavfi", "-i", `testsrc2=size=320x240:rate=25:duration=${seconds}`,
    "-f", "lavfi", "-i", `sine=frequency=440:sample_rate=48000:duration=${seconds}`,
    "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-g", "25", "-c:a", "aac",
    "-f", format, path,
  ]);
}

async function api(path: string, body: unknown): Promise<Response> {
  return fetchWithin(`${origin}${path}`, {
    method: "POST",
    headers: { authorization: `Bearer ${harness.info.control}`, "content-type": "application/json" },
    body: JSON.stringify(body),
  });
}

/**
 * Starts a stream of the test's own and reports its position every 5 s as a playing phone does:
 * a session nobody touches for 60 s is removed as idle, which a loaded machine reaches before
 * the phone of the test has started. Answers the operation that ends the reports.
 */
async function playingStream(movieId: number): Promise<() => void> {
  const started = await api("/api/stream", { movieId, t: 0, episode: 0 });
  expect(started.status).toBe(200);
  const { sessionId } = (await started.json()) as { sessionId: string };
  const timer = setInterval(() => void api(`/api/stream/${sessionId}/progress`, { seconds: 0 }).catch(() => undefined), 5000);
  return () => clearInterval(timer);
}

async function savedPosition(id: number): Promise<number> {
  const movie = (await harnessJson(harness.info, `/api/movie/${id}`)) as MovieRow;
  return movie.progress?.find((row) => row.episode === 0)?.positionSecs ?? 0;
}

async function phone(
  colorScheme: "light" | "dark",
  setup?: () => void,
): Promise<{ context: BrowserContext; page: Page; requests: Request[] }> {
  const { context, page } = await phoneContext(browser, colorScheme);
  // Full-screen requests are counted, not made.
  await page.addInitScript(() => {
    const counted = window as unknown as { fullscreenAsks: number };
    counted.fullscreenAsks = 0;
    HTMLElement.prototype.requestFullscreen = function () {
      counted.fullscreenAsks += 1;
      return Promise.resolve();
    };
  });
  if (setup) await page.addInitScript(setup);
  const requests: Request[] = [];
  page.on("request", (request) => requests.push(request));
  await page.goto(`${origin}/#access=${harness.info.control}&route=%2Flibrary`);
  await page.getByRole("radiogroup", { name: "Show" }).waitFor();
  return { context, page, requests };
}

const videoTime = (page: Page) => page.evaluate(() => document.querySelector("video")?.currentTime ?? -1);
const progressBodies = (requests: Request[]) =>
  requests.filter((r) => new URL(r.url()).pathname === "/api/progress").map((r) => JSON.parse(r.postData()!));

/** Waits for the page's save of `position` to be sent and answered by the server. */
async function saveAnswered(requests: Request[], position: number): Promise<void> {
  await expect
    .poll(() => progressBodies(requests).map((body) => body.positionSecs), { timeout: 30_000, message: `a save of ${position} s` })
    .toContain(position);
  const save = requests.find(
    (r) => new URL(r.url()).pathname === "/api/progress" && JSON.parse(r.postData()!).positionSecs === position,
  )!;
  const answer = await within(save.response(), 60_000, `the answer to the save of ${position} s`);
  expect(answer?.status(), `the save of ${position} s`).toBe(204);
}

beforeAll(async () => {
  scratch = await mkdtemp(join(tmpdir(), "movanith-player-"));
  const places = join(scratch, "places");
  await mkdir(places, { recursive: true });
  // Long enough that no step of a slow run reaches its end (which saves 0 and stops saving).
  await clip(join(places, "Direct Film.mp4"), 60, "mp4");
  for (const name of ["Remux One", "Remux Two", "Remux Three"]) await clip(join(places, `${name}.mkv`), 40, "matroska");
  // The page's player is what these cases look at, not the server's 8 s limit for a first
  // segment, which a loaded machine's ffmpeg can miss.
  harness = await startHarness(join(scratch, "data"), [places], true, { playlistWaitMs: 60_000 });
  origin = `http://127.0.0.1:${harness.info.port}`;
  // Every title probed first: a title page waits for its playability, and a probe that outran
  // ffprobe's 15 s on a loaded machine would otherwise be run again by each page.
  await filmsWithLength((path) => harnessJson(harness.info, path));
  for (const movie of (await harnessJson(harness.info, "/api/movies")) as MovieRow[]) ids[movie.title!] = movie.id;
  browser = await launchChromium(["--autoplay-policy=no-user-gesture-required"]);
  await mkdir(artifacts, { recursive: true });
}, 300_000);

afterAll(async () => {
  await browser?.close();
  await harness?.stop();
  if (scratch) await rm(scratch, { recursive: true, force: true });
});

describe("phone player against the LAN server", { timeout: 90_000 }, () => {
  it("resumes a direct file, saves its position once per pause, and restarts without full screen", async () => {
    const id = ids["Direct Film"]!;
    expect((await api("/api/progress", { movieId: id, positionSecs: 8 })).status).toBe(204);
    const { context, page, requests } = await phone("dark");
    await page.goto(`${origin}/#/movie/${id}`);
    await page.getByRole("button", { name: "Resume 00:08" }).tap();
    await page.waitForFunction(() => (document.querySelector("video")?.currentTime ?? 0) > 8.2);
    expect(await page.evaluate(() => (window as unknown as { fullscreenAsks: number }).fullscreenAsks)).toBe(1);
    await page.screenshot({ path: join(artifacts, "player-dark.png") });
    await expect.poll(() => savedPosition(id)).toBeGreaterThanOrEqual(8);

    // Two pauses at one position save it once; a new position then saves again.
    await page.evaluate(() => {
      const video = document.querySelector("video")!;
      video.pause();
      video.dispatchEvent(new Event("pause"));
    });
    const paused = await videoTime(page);
    // Answered before the seek, as a person's next action comes: two saves sent at once may be
    // stored in either order.
    await saveAnswered(requests, paused);
    await page.evaluate(() => {
      const video = document.querySelector("video")!;
      video.currentTime = 2;
      video.dispatchEvent(new Event("pause"));
    });
    await saveAnswered(requests, 2);
    expect(progressBodies(requests).filter((body) => body.positionSecs === paused)).toHaveLength(1);
    expect(await savedPosition(id)).toBe(2);

    // A video error restarts the file in place, without asking for full screen again.
    const first = await page.evaluateHandle(() => document.querySelector("video")!);
    await page.evaluate(() => document.querySelector("video")!.dispatchEvent(new Event("error")));
    await page.waitForFunction((old) => document.querySelector("video") !== old, first);
    expect(await page.evaluate(() => (window as unknown as { fullscreenAsks: number }).fullscreenAsks)).toBe(1);
    await context.close();
  });

  it("streams a remux title from its saved position and reports the stream's own time", async () => {
    const id = ids["Remux One"]!;
    expect((await api("/api/progress", { movieId: id, positionSecs: 6 })).status).toBe(204);
    // The page's start from 6 s reuses this session; once its conversion has finished the browser
    // plays it itself (a running one goes to the library).
    const session = (await (await api("/api/stream", { movieId: id, t: 6, episode: 0 })).json()) as { playlistUrl: string };
    await expect
      .poll(async () => (await fetchWithin(`${origin}${session.playlistUrl}`, { headers: { authorization: `Bearer ${harness.info.control}` } })).text())
      .toContain("#EXT-X-ENDLIST");
    const { context, page, requests } = await phone("light");
    await page.goto(`${origin}/#/movie/${id}`);
    await page.getByText("Converted for your phone", { exact: false }).waitFor();
    await page.getByRole("button", { name: "Resume 00:06" }).tap();
    await page.waitForFunction(() => (document.querySelector("video")?.currentTime ?? 0) > 1);
    const start = requests.find((r) => new URL(r.url()).pathname === "/api/stream")!;
    expect(JSON.parse(start.postData()!)).toEqual({ movieId: id, t: 6, episode: 0 });
    await page.screenshot({ path: join(artifacts, "player-light.png") });
    const keepAlive = await page.waitForRequest((r) => /\/api\/stream\/.+\/progress$/.test(new URL(r.url()).pathname), {
      timeout: 60_000,
    });
    const streamTime = JSON.parse(keepAlive.postData()!).seconds as number;
    // The stream's own clock is the video's: never ahead of it, whereas the title's position
    // (offset 6 plus the time played) would be.
    expect(streamTime).toBeLessThanOrEqual((await videoTime(page)) + 0.25);
    // A pause saves the title's position: the offset plus the time played in the stream.
    const played = await page.evaluate(() => {
      const video = document.querySelector("video")!;
      video.pause();
      return video.currentTime;
    });
    await expect.poll(() => savedPosition(id)).toBeGreaterThan(6 + played - 0.5);
    // The browser plays HLS itself: the library is never fetched.
    expect(requests.some((r) => /\/assets\/hls[^/]*\.js$/.test(r.url()))).toBe(false);
    await context.close();
  });

  it("loads the HLS library once where the browser lacks HLS, and offers Tap to play when autoplay is refused", async () => {
    const id = ids["Remux Two"]!;
    for (const scheme of ["light", "dark"] as const) {
      const { context, page, requests } = await phone(scheme, () => {
        HTMLMediaElement.prototype.canPlayType = () => "";
        HTMLMediaElement.prototype.play = () => Promise.reject(new DOMException("refused", "NotAllowedError"));
        // Nor does the browser start the video by itself.
        new MutationObserver(() => {
          for (const video of document.querySelectorAll("video")) video.autoplay = false;
        }).observe(document, { childList: true, subtree: true });
      });
      await page.goto(`${origin}/#/movie/${id}`);
      // Hold the stream's answer to see the status frame.
      let release!: () => void;
      const held = new Promise<void>((done) => (release = done));
      await page.route("**/api/stream", async (route) => {
        await held;
        await route.continue();
      });
      await page.getByRole("button", { name: /^(Play|Resume)/ }).tap();
      await page.getByText("Preparing this file… the first play takes a few seconds.").waitFor();
      await page.screenshot({ path: join(artifacts, `starting-${scheme}.png`) });
      release();
      await page
        .getByRole("button", { name: "Tap to play" })
        .waitFor({ timeout: 30_000 })
        .catch(async (error) => {
          throw new Error(`no Tap to play after 30 s; the page shows: ${(await page.locator("body").innerText()).slice(0, 300)}`, {
            cause: error,
          });
        });
      expect(requests.filter((r) => /\/assets\/hls[^/]*\.js$/.test(r.url()))).toHaveLength(1);
      await context.close();
    }
  });

  it("shows the busy text when two other streams already run", async () => {
    // A fresh server: its session table holds only the two streams started here.
    await harness.stop();
    harness = await startHarness(join(scratch, "data"), [], false, { playlistWaitMs: 60_000 });
    origin = `http://127.0.0.1:${harness.info.port}`;
    const ends = [await playingStream(ids["Remux One"]!), await playingStream(ids["Remux Three"]!)];
    onTestFinished(() => ends.forEach((end) => end()));
    for (const scheme of ["light", "dark"] as const) {
      const { context, page } = await phone(scheme);
      await page.goto(`${origin}/#/movie/${ids["Remux Two"]}`);
      // Whether an earlier test left a resume position depends on how far its video got.
      await page.getByRole("button", { name: /^(Play|Resume)/ }).tap();
      await page.getByText("Your computer is already preparing two videos. Stop one, or try again in a minute.").waitFor();
      expect(await page.getByRole("alert").count()).toBe(1);
      await page.screenshot({ path: join(artifacts, `notice-${scheme}.png`) });
      await page.getByRole("button", { name: "Dismiss" }).tap();
      expect(await page.getByRole("alert").count()).toBe(0);
      await context.close();
    }
  });

  it("closes the player with the timeout text once the server ended its session", async () => {
    // A fresh server again: one stream of the test's, then the phone's.
    await harness.stop();
    harness = await startHarness(join(scratch, "data"), [], false, { playlistWaitMs: 60_000 });
    origin = `http://127.0.0.1:${harness.info.port}`;
    onTestFinished(await playingStream(ids["Remux One"]!));
    const { context, page } = await phone("dark");
    await page.goto(`${origin}/#/movie/${ids["Remux Two"]}`);
    await page.getByRole("button", { name: /^(Play|Resume)/ }).tap();
    await page.waitForFunction(() => (document.querySelector("video")?.currentTime ?? 0) > 0.5);
    // The same title from another offset, with the table full, takes the phone's session's place.
    expect((await api("/api/stream", { movieId: ids["Remux Two"], t: 20, episode: 0 })).status).toBe(200);
    await page
      .getByText("Your computer is taking too long to prepare this file. Try again.")
      .waitFor({ timeout: 60_000 });
    expect(await page.locator("video").count()).toBe(0);
    await context.close();
  });
});
