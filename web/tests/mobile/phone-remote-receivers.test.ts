// @vitest-environment node
import { execFile } from "node:child_process";
import { mkdir, mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { promisify } from "node:util";

import type { Browser, BrowserContext, Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, describe, expect, it, onTestFailed } from "vitest";

import {
  canMakeNamespaces,
  chromiumIn,
  rendererPosition,
  rendererState,
  startCastPeers,
  type CastPeers,
} from "../support/castPeers";
import { filmsWithLength, startHarness, type Harness } from "../support/lan";
import { launchChromium, phoneContext } from "../support/phone";

// The remote against real receivers: the LAN server and chromium in namespace A, gmediarender,
// the Cast v2 receiver and the AirPlay fakes in B, found by the server's own discovery. What the
// page does is checked on the renderer itself (its AVTransport, asked with curl from A).
const run = promisify(execFile);

const enabled = canMakeNamespaces;

let scratch: string;
let peers: CastPeers;
let harness: Harness;
let browser: Browser;
let origin: string;
let filmId: number;
let suffix: string;

/** A paired phone on the library; `streamLog` records what its event stream brings, from that time. */
async function phone(streamLog?: number): Promise<{ context: BrowserContext; page: Page }> {
  const { context, page } = await phoneContext(browser, "light");
  if (streamLog !== undefined) await context.addInitScript(recordStream, streamLog);
  await page.goto(`${origin}/#access=${harness.info.control}&route=%2Flibrary`);
  await page.getByRole("radiogroup", { name: "Show" }).waitFor();
  return { context, page };
}

/** A GET of the server's API from namespace A, as a paired phone. */
async function serverJson(path: string): Promise<unknown> {
  const { stdout } = await run("ip", [
    "netns", "exec", peers.info.host, "curl", "-sS", "--fail", "--max-time", "60",
    "-H", `authorization: Bearer ${harness.info.control}`, `${origin}${path}`,
  ]);
  return JSON.parse(stdout);
}

async function serverPost(path: string, body: unknown): Promise<void> {
  await run("ip", [
    "netns", "exec", peers.info.host, "curl", "-sS", "--fail", "--max-time", "60",
    "-H", `authorization: Bearer ${harness.info.control}`, "-H", "content-type: application/json", "--data", JSON.stringify(body), `${origin}${path}`,
  ]);
}

/** In the page: every opening, error and message of its event streams, with the time since `since`. */
function recordStream(since: number): void {
  const log: string[] = [];
  (window as unknown as { streamLog: string[] }).streamLog = log;
  const Original = window.EventSource;
  window.EventSource = class extends Original {
    constructor(url: string | URL, init?: EventSourceInit) {
      super(url, init);
      const note = (text: string) => log.push(`${Date.now() - since} ms: ${text}`);
      this.addEventListener("open", () => note("open"));
      this.addEventListener("error", () => note(`error, state ${this.readyState}`));
      this.addEventListener("message", (event) => note(String(event.data)));
    }
  };
}

/** What the remote shows, for a wait that ends without what it waited for. */
async function remoteSeen(page: Page): Promise<string> {
  return page.evaluate(() => {
    const slider = document.querySelector<HTMLInputElement>('input[aria-label="Playback position"]');
    return JSON.stringify({
      route: location.hash,
      busy: document.querySelector("[aria-busy]")?.textContent ?? null,
      alert: document.querySelector('[role="alert"]')?.textContent ?? null,
      slider: slider && { disabled: slider.disabled, value: slider.value, text: slider.getAttribute("aria-valuetext") },
      buttons: [...document.querySelectorAll("button")].map((b) => `${b.getAttribute("aria-label") ?? b.textContent}${b.disabled ? " (disabled)" : ""}`),
    });
  });
}

/** Taps a control once it is enabled and no earlier action of it still shows as running. */
async function press(page: Page, name: string): Promise<void> {
  await page.getByRole("button", { name }).and(page.locator(":not([aria-busy])")).tap();
}

beforeAll(async () => {
  if (!enabled) return;
  scratch = await mkdtemp(join(tmpdir(), "movanith-remote-tv-"));
  const places = join(scratch, "places");
  await mkdir(places, { recursive: true });
  // Long enough for the skips and the slider to land well inside it.
  await run("ffmpeg", [
    "-hide_banner", "-nostdin", "-loglevel", "error", "-y",
    "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=120",
    "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=120",
    "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-g", "25", "-c:a", "aac",
    "-f", "mp4", join(places, "Living Film.mp4"),
  ]);
  suffix = ` ${process.pid}`;
  peers = await startCastPeers(join(scratch, "peers"), suffix);
  harness = await startHarness(join(scratch, "data"), [places], true, { netns: peers.info.host });
  origin = `http://${peers.info.hostAddress}:${harness.info.port}`;
  // The remote's slider needs the film's length.
  filmId = (await filmsWithLength(serverJson))[0]!.id;
  browser = await launchChromium([], await chromiumIn(peers.info.host, scratch));
}, 300_000);

// A server that died takes every later case with it: name the cause once, where it happened.
afterEach(() => {
  const ended = harness?.ended();
  if (ended) throw new Error(`the LAN harness ended during this case (${ended})`);
});

afterAll(async () => {
  await browser?.close();
  await harness?.stop();
  await peers?.stop();
  if (scratch) await rm(scratch, { recursive: true, force: true });
});

describe.skipIf(!enabled)("phone remote with real receivers", { timeout: 180_000 }, () => {
  it("the AirPlay receiver that wants pairing opens the pairing box, naming it", async () => {
    const { context, page } = await phone();
    await page.goto(`${origin}/#/movie/${filmId}`);
    await page.getByRole("button", { name: /^Cast to / }).tap();
    await page.getByRole("button", { name: `${peers.info.lockedAirplay.name}, AIRPLAY, online` }).tap({ timeout: 30_000 });
    await page
      .getByText(/requires pairing\. On the TV, set AirPlay access to Everyone, or cast via DLNA\.$/)
      .waitFor();
    // The server names the receiver by its address, which the box shows as it came.
    expect(await page.getByText(/requires pairing/).textContent()).toContain(peers.info.peerAddress);
    await context.close();
  });
  it("casts a title to gmediarender and every control reaches it, and a second phone follows", async () => {
    const { context, page } = await phone();
    // The cast requests of the phone with their times, for a failure's report.
    const started = Date.now();
    const requests: string[] = [];
    page.on("request", (request) => {
      if (request.url().includes("/api/cast")) requests.push(`${Date.now() - started} ms: ${request.method()} ${new URL(request.url()).pathname} ${request.postData() ?? ""}`);
    });
    page.on("requestfinished", async (request) => {
      if (request.url().includes("/api/cast")) requests.push(`${Date.now() - started} ms: done ${new URL(request.url()).pathname} ${(await request.response())?.status()}`);
    });
    page.on("requestfailed", (request) => {
      if (request.url().includes("/api/cast")) requests.push(`${Date.now() - started} ms: failed ${new URL(request.url()).pathname} ${request.failure()?.errorText}`);
    });
    const { context: otherContext, page: other } = await phone(started);
    onTestFailed(async () => {
      const stream = await other.evaluate(() => (window as unknown as { streamLog: string[] }).streamLog).catch(String);
      const shown = await remoteSeen(other).catch(String);
      console.error(
        `the phone's cast requests:\n${requests.join("\n")}\n` +
          `the second phone's event stream:\n${Array.isArray(stream) ? stream.join("\n") : stream}\n` +
          `the second phone shows: ${shown}\n` +
          `the LAN harness's last output:\n${harness.log()}`,
      );
    });
    await page.goto(`${origin}/#/movie/${filmId}`);
    await page.getByRole("button", { name: "Cast to a TV" }).tap();
    // The server's discovery finds all four receivers of namespace B.
    for (const row of [
      `${peers.info.renderer.name}, SMART TV, online`,
      `${peers.info.chromecast.name}, CHROMECAST, online`,
      `${peers.info.airplay.name}, AIRPLAY, online`,
      `${peers.info.lockedAirplay.name}, AIRPLAY, online`,
    ]) {
      await page.getByRole("button", { name: row }).waitFor({ timeout: 30_000 });
    }
    await page.getByRole("button", { name: `${peers.info.renderer.name}, SMART TV, online` }).tap();
    await page.getByRole("heading", { name: "Living Film", level: 1 }).waitFor({ timeout: 30_000 });
    await page.getByText("Original quality · no transcode").waitFor();
    await page.getByText(`Casting · ${peers.info.renderer.name}`).waitFor();
    // The renderer's description address from the cast's device id ("dlna:<address>"): asking
    // /api/devices would run a discovery, which on a loaded machine can miss the renderer and
    // then leaves it out of the server's device table.
    const cast = (await serverJson("/api/cast/state")) as { deviceId: string | null; deviceName: string | null };
    expect(cast.deviceName).toBe(peers.info.renderer.name);
    const location = cast.deviceId!.replace(/^dlna:/, "");
    const ns = peers.info.host;
    await expect.poll(() => rendererState(ns, location), { timeout: 30_000 }).toBe("PLAYING");

    // The other phone, opened on the remote, learns of the cast through the server's events.
    await other.goto(`${origin}/#/remote`);
    await other.getByRole("heading", { name: "Living Film", level: 1 }).waitFor();

    await press(page, "Pause");
    await expect.poll(() => rendererState(ns, location), { timeout: 30_000 }).toBe("PAUSED_PLAYBACK");
    await other.getByRole("button", { name: "Play" }).waitFor();

    await press(page, "Play");
    await expect.poll(() => rendererState(ns, location), { timeout: 30_000 }).toBe("PLAYING");
    await other.getByRole("button", { name: "Pause" }).waitFor();

    await press(page, "Forward 15 seconds");
    await expect.poll(() => rendererPosition(ns, location), { timeout: 30_000 }).toBeGreaterThanOrEqual(15);

    // A press and release at the middle of the slider seeks to about half of the two minutes.
    const slider = page.getByRole("slider", { name: "Playback position" });
    await expect.poll(async () => (await slider.isEnabled()) || (await remoteSeen(page))).toBe(true);
    const box = (await slider.boundingBox())!;
    await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
    await expect.poll(() => rendererPosition(ns, location), { timeout: 30_000 }).toBeGreaterThanOrEqual(55);
    expect(await rendererPosition(ns, location)).toBeLessThan(90);

    await press(page, "Stop casting");
    // The server forgets the receiver with the cast, so the phone shows the empty page.
    await page.getByRole("heading", { name: "Nothing is casting yet" }).waitFor();
    await expect.poll(() => rendererState(ns, location), { timeout: 30_000 }).toMatch(/^(STOPPED|NO_MEDIA_PRESENT)$/);
    // The other phone stays on its remote (events do not change its mode), with nothing to play.
    await expect.poll(() => other.getByRole("button", { name: "Play" }).isDisabled()).toBe(true);
    await otherContext.close();
    await context.close();
  });

  it("a receiver picked with nothing to cast returns to the library with the cast dot", async () => {
    // Whatever an earlier case left casting is stopped first.
    const state = (await serverJson("/api/cast/state")) as { deviceId: string | null; movieId: number | null };
    if (state.deviceId && state.movieId != null) await serverPost("/api/cast/stop", { deviceId: state.deviceId });
    const { context, page } = await phone();
    await page.getByRole("button", { name: "Cast to TV" }).tap();
    await page.getByRole("button", { name: /^(Switch|Choose a) screen$/ }).tap();
    await page.getByRole("button", { name: `${peers.info.chromecast.name}, CHROMECAST, online` }).tap({ timeout: 30_000 });
    await page.getByRole("radiogroup", { name: "Show" }).waitFor();
    expect(page.url()).toBe(`${origin}/#/library`);
    await page.getByTestId("cast-dot").waitFor();
    await context.close();
  });

});
