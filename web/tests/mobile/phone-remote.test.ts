// @vitest-environment node
import { mkdir, mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";

import type { Browser, BrowserContext, Page, Route } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";

import { testCastState } from "../../src/shared/testCast";
import type { CastState } from "../../src/shared/types";
import { harnessJson, makeClips, startHarness, webRoot, type Harness } from "../support/lan";
import { launchChromium, phoneContext, unnamedControls } from "../support/phone";

// The remote in Debian's chromium, served by the real LAN server, with "/api/devices" and
// "/api/cast/…" answered by the test: exact bodies, names with " · " and the screenshots, which
// real receivers cannot give on demand (phone-remote-receivers.test.ts casts for real).
const artifacts = resolve(webRoot, "../test-artifacts/mobile");

let scratch: string;
let harness: Harness;
let browser: Browser;
let origin: string;
let filmId: number;

const idle = testCastState({ volume: 1 });

const devices = [
  { id: "dlna-1", name: "Living Room · Bravia", protocol: "dlna", address: "10.0.0.5", capabilities: { pause: true, seek: true, volume: true }, online: true },
  { id: "ap-1", name: "Bedroom", protocol: "airplay", address: "10.0.0.6", capabilities: { pause: true, seek: true, volume: true }, online: true },
];

/** A stand-in for the server's cast routes over one cast state. */
class CastStub {
  state: CastState = { ...idle };
  sent: Array<[string, unknown]> = [];

  async install(page: Page) {
    await page.route(/\/api\/(devices|cast\/.*)$/, (route) => this.answer(route));
  }

  private async answer(route: Route) {
    const path = new URL(route.request().url()).pathname;
    const body = route.request().postDataJSON() as Record<string, unknown> | null;
    if (route.request().method() === "POST") this.sent.push([path, body]);
    const reply = (value: unknown, status = 200) =>
      route.fulfill({ status, contentType: "application/json", body: JSON.stringify(value) });
    switch (path) {
      case "/api/devices":
        return reply(devices);
      case "/api/cast/state":
        return reply(this.state);
      case "/api/cast/select": {
        const device = devices.find((entry) => entry.id === body?.deviceId)!;
        this.state = { ...idle, deviceId: device.id, deviceName: device.name };
        return reply(this.state);
      }
      case "/api/cast/play": {
        if (body?.deviceId === "ap-1") return reply({ kind: "pairingRequired", device: "Bedroom" }, 403);
        const device = devices.find((entry) => entry.id === body?.deviceId)!;
        this.state = {
          ...this.state,
          deviceId: device.id,
          deviceName: device.name,
          movieId: body!.movieId as number,
          episode: body!.episode as number,
          title: "Direct Film",
          playing: true,
          mode: "remux",
        };
        return reply(this.state);
      }
      case "/api/cast/pause":
        this.state = { ...this.state, playing: false };
        return reply(this.state);
      case "/api/cast/seek":
        this.state = { ...this.state, positionSecs: body!.positionSecs as number };
        return reply(this.state);
      case "/api/cast/stop":
        this.state = { ...this.state, movieId: null, title: null, playing: false, positionSecs: 0, mode: null };
        return reply(this.state);
    }
    return route.fulfill({ status: 404, body: "" });
  }
}

async function phone(colorScheme: "light" | "dark", cast: CastStub): Promise<{ context: BrowserContext; page: Page }> {
  const { context, page } = await phoneContext(browser, colorScheme);
  await cast.install(page);
  await page.goto(`${origin}/#access=${harness.info.control}&route=%2Flibrary`);
  await page.getByRole("radiogroup", { name: "Show" }).waitFor();
  return { context, page };
}

beforeAll(async () => {
  scratch = await mkdtemp(join(tmpdir(), "movanith-remote-"));
  const places = join(scratch, "places");
  await makeClips([join(places, "Direct Film.mp4")]);
  harness = await startHarness(join(scratch, "data"), [places]);
  origin = `http://127.0.0.1:${harness.info.port}`;
  filmId = ((await harnessJson(harness.info, "/api/movies")) as Array<{ id: number }>)[0]!.id;
  browser = await launchChromium();
  await mkdir(artifacts, { recursive: true });
}, 120_000);

afterAll(async () => {
  await browser?.close();
  await harness?.stop();
  if (scratch) await rm(scratch, { recursive: true, force: true });
});

describe("phone remote (cast routes answered by the test)", { timeout: 90_000 }, () => {
  it("casts a title through the picker and controls it", async () => {
    for (const scheme of ["light", "dark"] as const) {
      const cast = new CastStub();
      const { context, page } = await phone(scheme, cast);
      await page.goto(`${origin}/#/movie/${filmId}`);
      await page.getByRole("button", { name: "Cast to a TV" }).tap();
      const receiver = page.getByRole("button", { name: "Living Room · Bravia, SMART TV, online" });
      await receiver.waitFor();
      expect(await unnamedControls(page)).toEqual([]);
      await page.screenshot({ path: join(artifacts, `picker-${scheme}.png`) });
      await receiver.tap();
      await page.getByRole("heading", { name: "Direct Film", level: 1 }).waitFor();
      expect(cast.sent[0]).toEqual(["/api/cast/play", { deviceId: "dlna-1", movieId: filmId, episode: 0 }]);
      await page.getByText("Repackaged for this screen").waitFor();
      expect(await unnamedControls(page)).toEqual([]);
      await page.screenshot({ path: join(artifacts, `remote-${scheme}.png`) });

      await page.getByRole("button", { name: "Forward 15 seconds" }).tap();
      await page.getByRole("button", { name: "Pause" }).tap();
      await page.getByRole("button", { name: "Play" }).waitFor();
      await page.getByRole("button", { name: "Stop casting" }).tap();
      await page.getByText("Ready to cast").waitFor();
      expect(cast.sent.slice(1).map(([path]) => path)).toEqual(["/api/cast/seek", "/api/cast/pause", "/api/cast/stop"]);
      await page.screenshot({ path: join(artifacts, `cast-empty-${scheme}.png`) });
      await context.close();
    }
  });

  it("a receiver picked with nothing to cast returns to the library with the cast dot", async () => {
    const cast = new CastStub();
    const { context, page } = await phone("dark", cast);
    await page.getByRole("button", { name: "Cast to TV" }).tap();
    await page.getByRole("heading", { name: "Nothing is casting yet" }).waitFor();
    await page.getByRole("button", { name: "Choose a screen" }).tap();
    await page.getByRole("button", { name: /^Living Room/ }).tap();
    await page.getByRole("radiogroup", { name: "Show" }).waitFor();
    expect(page.url()).toBe(`${origin}/#/library`);
    await page.getByTestId("cast-dot").waitFor();
    expect(cast.sent).toEqual([["/api/cast/select", { deviceId: "dlna-1" }]]);
    await context.close();
  });

  it("an AirPlay receiver that asks for pairing opens the pairing box with its name", async () => {
    const cast = new CastStub();
    const { context, page } = await phone("light", cast);
    await page.goto(`${origin}/#/movie/${filmId}`);
    await page.getByRole("button", { name: "Cast to a TV" }).tap();
    await page.getByRole("button", { name: "Bedroom, AIRPLAY, online" }).tap();
    await page
      .getByText("Bedroom requires pairing. On the TV, set AirPlay access to Everyone, or cast via DLNA.")
      .waitFor();
    await context.close();
  });
});
