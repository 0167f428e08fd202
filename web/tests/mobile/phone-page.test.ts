// @vitest-environment node
import { mkdir, mkdtemp, readFile, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";

import type { Browser, BrowserContext, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";

import {
  buildPages,
  harnessJson,
  makeClips,
  startHarness,
  startProxy,
  webRoot,
  type Harness,
  type Proxy,
} from "../support/lan";
import { fetchWithin } from "../support/deadline";
import { launchChromium, phoneContext, unnamedControls } from "../support/phone";

// The phone page as the LAN server serves it, in Debian's chromium as a touch phone, through a
// loopback proxy that keeps the page's origin while the server stalls, refuses or restarts.
const artifacts = resolve(webRoot, "../test-artifacts/mobile");
const titleCount = 125;
const oddName = "A <b>#1? 50%";

let scratch: string;
let harness: Harness;
let proxy: Proxy;
let browser: Browser;
let directId: number;
const pageErrors: string[] = [];

interface MovieRow {
  id: number;
  title: string | null;
}

async function phone(colorScheme: "light" | "dark" = "dark"): Promise<{ context: BrowserContext; page: Page }> {
  const { context, page } = await phoneContext(browser, colorScheme);
  page.on("pageerror", (error) => pageErrors.push(error.message));
  return { context, page };
}

const link = (capability: string, route?: string) =>
  `${proxy.origin}/#access=${capability}${route ? `&route=${encodeURIComponent(route)}` : ""}`;

const cards = (page: Page) => page.getByRole("list", { name: "Titles" }).getByRole("button");
const showBar = (page: Page) => page.getByRole("radiogroup", { name: "Show" });
const offlinePanel = (page: Page) => page.getByText("Can't reach this computer — is Movanith running?");

beforeAll(async () => {
  scratch = await mkdtemp(join(tmpdir(), "movanith-phone-"));
  const places = join(scratch, "places");
  const titles = Array.from({ length: titleCount }, (_, i) => join(places, `Title ${String(i + 1).padStart(3, "0")}.mp4`));
  await makeClips([
    join(places, "Direct Film.mp4"),
    join(places, `${oddName}.mp4`),
    join(places, "Show", "Show 01.mp4"),
    join(places, "Show", "Show 02.mp4"),
    join(places, "Show", "Show 03.mp4"),
    ...titles,
  ]);
  harness = await startHarness(join(scratch, "data"), [places]);
  proxy = await startProxy(harness.info.port);
  const movies = (await harnessJson(harness.info, "/api/movies")) as MovieRow[];
  directId = movies.find((movie) => movie.title === "Direct Film")!.id;
  browser = await launchChromium();
  await mkdir(artifacts, { recursive: true });
}, 180_000);

afterAll(async () => {
  await browser?.close();
  await proxy?.close();
  await harness?.stop();
  if (scratch) await rm(scratch, { recursive: true, force: true });
});

describe("phone page against the LAN server", { timeout: 90_000 }, () => {
  it("is the page of this build (else rebuild the harness)", async () => {
    const out = join(scratch, "pages");
    await buildPages(out);
    const served = await (await fetchWithin(`${proxy.origin}/mobile.html`)).text();
    const built = await readFile(join(out, "mobile.html"), "utf8");
    expect(served === built, "the harness serves other pages than web/ builds: rebuild it (make build)").toBe(true);
  });

  it("opens a link's title with a clean address, and its Library replaces the entry", async () => {
    const { context, page } = await phone();
    // The address as it is when the page first draws into its root.
    await page.addInitScript(() => {
      const seen = new MutationObserver(() => {
        if (document.getElementById("app")?.firstElementChild) {
          (window as unknown as { firstDrawHash: string }).firstDrawHash = location.hash;
          seen.disconnect();
        }
      });
      seen.observe(document, { childList: true, subtree: true });
    });
    await page.goto(link(harness.info.control, `/movie/${directId}`));
    await page.getByRole("heading", { name: "Direct Film", level: 1 }).waitFor();
    expect(await page.evaluate(() => (window as unknown as { firstDrawHash: string }).firstDrawHash)).toBe(`#/movie/${directId}`);
    expect(page.url()).toBe(`${proxy.origin}/#/movie/${directId}`);
    await page.getByRole("button", { name: "Play" }).waitFor();
    expect(await unnamedControls(page)).toEqual([]);

    const entries = await page.evaluate(() => history.length);
    await page.getByRole("button", { name: "Library" }).tap();
    await showBar(page).waitFor();
    expect(page.url()).toBe(`${proxy.origin}/#/library`);
    expect(await page.evaluate(() => history.length)).toBe(entries);

    // Reloading pairs by the cookie alone; the capability is gone from the address.
    await page.reload();
    await showBar(page).waitFor();
    expect(page.url()).not.toContain("access");
    expect(await page.evaluate(() => localStorage.length)).toBe(0);
    await context.close();
  });

  it("goes back from a title to the library with its cards and scroll position", async () => {
    const { context, page } = await phone();
    await page.goto(link(harness.info.control));
    await showBar(page).waitFor();
    expect(await cards(page).count()).toBe(60);
    // Scrolling near the end loads the next 60 cards without a tap.
    await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
    await page.waitForFunction(() => document.querySelectorAll("#app li button").length === 120);
    expect(await cards(page).count()).toBe(120);
    expect(await unnamedControls(page)).toEqual([]);

    const card = cards(page).nth(70);
    await card.scrollIntoViewIfNeeded();
    const scrolled = await page.evaluate(() => window.scrollY);
    expect(scrolled).toBeGreaterThan(1000);
    const name = await card.evaluate((el) => el.children[1]!.textContent!);
    await card.tap();
    await page.getByRole("heading", { name, level: 1 }).waitFor();
    expect(await page.evaluate(() => window.scrollY)).toBe(0);
    await page.getByRole("button", { name: "Library" }).tap();
    await showBar(page).waitFor();
    await page.waitForFunction((y) => window.scrollY === y, scrolled);
    expect(await cards(page).count()).toBe(120);
    await context.close();
  });

  it("shows names with markup as text, and searches", async () => {
    const { context, page } = await phone();
    await page.goto(link(harness.info.control));
    await page.getByRole("button", { name: "Search titles" }).tap();
    const field = page.getByRole("searchbox", { name: "Search titles" });
    expect(await field.evaluate((el) => el === document.activeElement)).toBe(true);
    await field.fill("<b>#1?");
    await page.waitForFunction(() => document.querySelectorAll("#app li button").length === 1);
    const hit = cards(page).filter({ hasText: oddName });
    await hit.waitFor();
    expect(await page.locator("#app b").count()).toBe(0);
    await hit.tap();
    await page.getByRole("heading", { name: oddName, level: 1 }).waitFor();
    await page.getByRole("button", { name: "Library" }).tap();
    // The search stays set and the field closed.
    await hit.waitFor();
    expect(await page.getByRole("searchbox").count()).toBe(0);
    await context.close();
  });

  it("saves screenshots of the library, a title and the offline panel in both themes", async () => {
    for (const scheme of ["light", "dark"] as const) {
      const { context, page } = await phone(scheme);
      await page.goto(link(harness.info.control));
      await showBar(page).waitFor();
      await page.screenshot({ path: join(artifacts, `library-${scheme}.png`) });
      await page.goto(`${proxy.origin}/#/movie/${directId}`);
      await page.getByRole("button", { name: "Play" }).waitFor();
      await page.screenshot({ path: join(artifacts, `title-${scheme}.png`) });
      await context.close();
      const stranger = await phone(scheme);
      await stranger.page.goto(link("w".repeat(43)));
      await offlinePanel(stranger.page).waitFor();
      await stranger.page.screenshot({ path: join(artifacts, `offline-${scheme}.png`) });
      await stranger.context.close();
    }
  });

  it("shows the offline panel for a wrong capability, and leaves a malformed one in the address", async () => {
    const { context, page } = await phone();
    await page.goto(link("w".repeat(43)));
    await offlinePanel(page).waitFor();
    expect(page.url()).toBe(`${proxy.origin}/#/library`);
    expect(await unnamedControls(page)).toEqual([]);
    await page.goto(`${proxy.origin}/mobile.html#access=${"w".repeat(42)}&route=%2Fremote`);
    await offlinePanel(page).waitFor();
    expect(page.url()).toContain(`access=${"w".repeat(42)}`);
    await context.close();
  });

  it("waits through a stalled pairing, shows the panel, and pairs on Try again", async () => {
    const { context, page } = await phone();
    proxy.setMode("stall");
    try {
      await page.goto(link(harness.info.control));
      await page.getByText("Connecting to your library…").waitFor();
      await offlinePanel(page).waitFor({ timeout: 60_000 });
    } finally {
      proxy.setMode("forward");
    }
    await page.getByRole("button", { name: "Try again" }).tap();
    await showBar(page).waitFor();
    await context.close();

    const refused = await phone();
    proxy.setMode("refuse");
    try {
      await refused.page.goto(link(harness.info.control));
      await offlinePanel(refused.page).waitFor();
      // Still refused: the button turns to its failure state and the panel stays.
      await refused.page.evaluate(() => {
        const states: string[] = ((window as unknown as { retryStates: string[] }).retryStates = []);
        new MutationObserver((changes) => {
          for (const change of changes) states.push((change.target as HTMLElement).dataset.state ?? "");
        }).observe(document.body, { attributes: true, attributeFilter: ["data-state"], subtree: true });
      });
      await refused.page.getByRole("button", { name: "Try again" }).tap();
      await refused.page.waitForFunction(() =>
        (window as unknown as { retryStates: string[] }).retryStates.includes("error"),
      );
      expect(await offlinePanel(refused.page).count()).toBe(1);
    } finally {
      proxy.setMode("forward");
    }
    await refused.page.getByRole("button", { name: "Try again" }).tap();
    await showBar(refused.page).waitFor();
    await refused.context.close();
  });

  it("after a server restart reconnects about once a second until a fresh link pairs again", async () => {
    const { context, page } = await phone();
    await page.goto(link(harness.info.control));
    await showBar(page).waitFor();
    const streams: number[] = [];
    page.on("request", (request) => {
      if (new URL(request.url()).pathname === "/api/sse") streams.push(Date.now());
    });

    await harness.stop();
    harness = await startHarness(join(scratch, "data"), [], false);
    proxy.forwardTo(harness.info.port);
    await offlinePanel(page).waitFor();
    await expect.poll(() => streams.length, { timeout: 60_000 }).toBeGreaterThanOrEqual(4);
    const gaps = streams.slice(1).map((at, i) => at - streams[i]!);
    expect(Math.min(...gaps)).toBeGreaterThanOrEqual(900);
    expect(await page.evaluate(() => document.cookie)).toBe("");

    // A fresh link in a new tab pairs; the waiting page's next stream is then accepted too.
    const fresh = await context.newPage();
    await fresh.goto(link(harness.info.control));
    await showBar(fresh).waitFor();
    await showBar(page).waitFor({ timeout: 60_000 });
    expect(await offlinePanel(page).count()).toBe(0);
    await context.close();
    expect(pageErrors).toEqual([]);
  });

  it("after a server restart pairs with a new link opened in the same tab, without a reload", async () => {
    const { context, page } = await phone();
    await page.goto(link(harness.info.control));
    await showBar(page).waitFor();
    // Gone if the document were loaded again.
    await page.evaluate(() => ((window as unknown as { sameDocument: boolean }).sameDocument = true));

    await harness.stop();
    harness = await startHarness(join(scratch, "data"), [], false);
    proxy.forwardTo(harness.info.port);
    await offlinePanel(page).waitFor();
    // What a camera app does with the new link when the tab already shows the page.
    const fresh = new URL(link(harness.info.control, `/movie/${directId}`));
    await page.evaluate((hash) => (location.hash = hash), fresh.hash);
    await page.getByRole("heading", { name: "Direct Film", level: 1 }).waitFor();
    expect(page.url()).toBe(`${proxy.origin}/#/movie/${directId}`);
    await page.getByRole("button", { name: "Library" }).tap();
    await cards(page).first().waitFor();
    expect(await offlinePanel(page).count()).toBe(0);
    expect(await page.evaluate(() => (window as unknown as { sameDocument?: boolean }).sameDocument)).toBe(true);
    await context.close();
    expect(pageErrors).toEqual([]);
  });
});
