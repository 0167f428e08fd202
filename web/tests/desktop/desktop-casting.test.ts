// @vitest-environment node
import { join } from "node:path";

import jsQR from "jsqr";
import type { Locator, Page } from "playwright-core";
import { describe, expect, it } from "vitest";

import { buildPhoneLink } from "../../src/desktop/links";
import type { Movie } from "../../src/shared/types";
import {
  artifacts,
  gate,
  library,
  openSession,
  useDesktopSuite,
  Reject,
  standardAnswers,
  type Answer,
  type SessionOptions,
} from "./harness";

const suite = useDesktopSuite();

const phoneLink = "http://192.168.1.8:6600/#access=" + "Q".repeat(43);
const dlna = { id: "dlna:http://10.0.0.5/d.xml", name: "Den TV · LG C3", protocol: "dlna", address: "x", capabilities: {}, online: true };
const cast = { id: "chromecast:10.0.0.6:8009", name: "Bedroom", protocol: "chromecast", address: "y", capabilities: {}, online: false };
const airplay = { id: "airplay:10.0.0.7:7000", name: "Apple TV", protocol: "airplay", address: "z", capabilities: {}, online: true };

const answersFor = (movies: Movie[], extra: Record<string, Answer> = {}) =>
  standardAnswers(suite.site.origin, movies, { server_url: phoneLink, discover_devices: [dlna, cast, airplay], ...extra });

async function open(answers: Record<string, Answer> | null, hash: string, options: SessionOptions = {}) {
  suite.session = await openSession(suite.browser, suite.site, answers ? { answers, ...options } : { sample: true, ...options });
  await suite.session.page.goto(`${suite.site.origin}/${hash}`);
  return suite.session;
}

const picker = (page: Page) => page.getByRole("dialog", { name: "Cast to which screen?" });
const row = (page: Page, name: string) => picker(page).getByRole("button", { name: new RegExp(`^${name}, `) });
const sentCasts = () =>
  suite.session!.calls.filter((call) => ["select_device", "cast_play", "cast_pause", "cast_stop"].includes(call.cmd));

async function idleClick(button: Locator) {
  await expect.poll(() => button.getAttribute("data-state")).toBe("idle");
  await button.click();
}

describe("cast picker", () => {
  it("scans with placeholders, then says nothing was found; a later opening dims the old list", async () => {
    let scan = gate<unknown>();
    const { page } = await open(answersFor(library(2), { discover_devices: () => scan.promise }), "#/library");
    await page.getByRole("button", { name: "Choose a TV to cast to" }).click();
    await picker(page).getByText("Finding screens on your Wi-Fi…").waitFor();
    await picker(page).getByText("This can take a few seconds on a local network.").waitFor();
    expect(await picker(page).locator("[aria-hidden=true] > span").count()).toBeGreaterThanOrEqual(2);
    scan.open([]);
    await picker(page).getByText("No screens found. Check that the TV is awake and on the same Wi-Fi.").waitFor();
    scan = gate();
    await picker(page).getByRole("button", { name: "Scan again" }).click();
    scan.open([dlna, cast]);
    await row(page, "Den TV · LG C3").waitFor();
    await picker(page).getByText("Auto-discovered on your Wi-Fi. Pick one to start.").waitFor();
    expect(await row(page, "Den TV · LG C3").getAttribute("aria-label")).toBe("Den TV · LG C3, SMART TV, online");
    expect(await row(page, "Bedroom").getAttribute("aria-label")).toBe("Bedroom, CHROMECAST, offline");

    await page.keyboard.press("Escape");
    await picker(page).waitFor({ state: "detached" });
    scan = gate();
    await page.getByRole("button", { name: "Choose a TV to cast to" }).click();
    await row(page, "Den TV · LG C3").waitFor();
    const list = row(page, "Den TV · LG C3").locator("..");
    expect(await list.getAttribute("data-scanning")).toBe("");
    expect(await list.evaluate((element) => getComputedStyle(element).pointerEvents)).toBe("none");
    scan.open(new Reject("discovery failed"));
    await expect.poll(() => list.getAttribute("data-scanning")).toBeNull();
    expect(await row(page, "Den TV · LG C3").count()).toBe(1); // a failed scan keeps the list
  });

  it("selects a receiver, ignores a second click meanwhile, and offers to pick a title", async () => {
    const selecting = gate<unknown>();
    const { page } = await open(answersFor(library(2), { select_device: () => selecting.promise }), "#/library");
    await page.getByRole("button", { name: "Choose a TV to cast to" }).click();
    await row(page, "Den TV · LG C3").click();
    await picker(page).getByText("Selecting…").waitFor();
    await row(page, "Bedroom").click({ force: true });
    selecting.open({ deviceId: dlna.id, deviceName: "Den TV", playing: false });
    await picker(page).getByText("Ready to cast to").waitFor();
    await picker(page).getByText("Den TV", { exact: true }).waitFor();
    expect(sentCasts()).toEqual([{ cmd: "select_device", args: { deviceId: dlna.id } }]);
    expect(await row(page, "Den TV · LG C3").getAttribute("data-current")).toBe("");
    await picker(page).getByRole("button", { name: "Pick a title" }).click();
    await picker(page).waitFor({ state: "detached" });
    await page.getByRole("button", { name: "Casting device: Den TV" }).waitFor();
  });

  it("casts a pending title once a receiver is chosen, and keeps it through a failure", async () => {
    const movies = [
      library(1)[0]!,
      { ...library(2)[1]!, childrenJson: JSON.stringify(["a", "b", "c"]), progress: [{ episode: 3, positionSecs: 50, updatedAt: 1 }] },
    ];
    const answers = answersFor(movies, {
      select_device: ({ deviceId }: Record<string, unknown>) => ({ deviceId, deviceName: deviceId === dlna.id ? "Den TV" : "Bedroom", playing: false }),
      cast_play: ({ deviceId, movieId, episode }: Record<string, unknown>) =>
        deviceId === cast.id
          ? new Reject({ kind: "unsupported", message: "no HEVC" })
          : { deviceId, deviceName: "Den TV", movieId, episode, title: "T2", playing: true, positionSecs: 0 },
    });
    const { page } = await open(answers, "#/movie/2");
    await page.getByRole("button", { name: "Resume EP03 on TV" }).click();
    await row(page, "Bedroom").click();
    await picker(page).getByRole("alert").filter({ hasText: "Bedroom can't play this file. Try watching it on your phone." }).waitFor();
    await row(page, "Den TV · LG C3").click();
    await picker(page).waitFor({ state: "detached" });
    await page.getByRole("button", { name: "Pause on TV" }).waitFor();
    expect(sentCasts()).toEqual([
      { cmd: "select_device", args: { deviceId: cast.id } },
      { cmd: "cast_play", args: { deviceId: cast.id, movieId: 2, episode: 3 } },
      { cmd: "select_device", args: { deviceId: dlna.id } },
      { cmd: "cast_play", args: { deviceId: dlna.id, movieId: 2, episode: 3 } },
    ]);
  });

  it("renders hostile names as text, scrolls a long list and never marks two rows for one id", async () => {
    const hostile = `<b onmouseover="window.__pwned=1">\u202Eevil</b>${"n".repeat(500)}`;
    const many = Array.from({ length: 200 }, (_, k) => ({ ...cast, id: `chromecast:10.0.1.${k}:8009`, name: `Screen ${k}` }));
    const devices = [{ ...dlna, name: hostile }, { ...dlna, name: "Twin" }, ...many];
    const { page } = await open(
      answersFor(library(2), { discover_devices: devices, cast_state: { deviceId: dlna.id, deviceName: "Den TV" } }),
      "#/library",
    );
    await page.getByRole("button", { name: "Casting device: Den TV" }).click();
    await row(page, "Twin").waitFor();
    expect(await picker(page).locator("[data-current]").count()).toBe(1);
    expect(await picker(page).locator("b").count()).toBe(0);
    expect(await picker(page).getByText(hostile).count()).toBe(1);
    const list = row(page, "Twin").locator("..");
    expect(await list.evaluate((element) => element.scrollHeight > element.clientHeight)).toBe(true);
    const box = await picker(page).boundingBox();
    expect(box!.height).toBeLessThan(800);
  });

  it("shows the pairing panel, casts via DLNA from it, and forgets a failure when closed", async () => {
    const answers = answersFor(library(2), {
      select_device: ({ deviceId }: Record<string, unknown>) =>
        deviceId === airplay.id
          ? new Reject({ kind: "pairingRequired", device: "192.168.1.40" })
          : deviceId === cast.id
            ? new Reject({ kind: "deviceNotFound", id: cast.id })
            : { deviceId, deviceName: "Den TV" },
    });
    const { page } = await open(answers, "#/library");
    await page.getByRole("button", { name: "Choose a TV to cast to" }).click();
    await row(page, "Apple TV").click();
    await picker(page).getByText("192.168.1.40 requires pairing").waitFor();
    expect(await picker(page).getByRole("alert").count()).toBe(0);
    await picker(page).getByRole("button", { name: "Cast via DLNA" }).click();
    await picker(page).getByText("Ready to cast to").waitFor();
    expect(sentCasts().at(-1)).toEqual({ cmd: "select_device", args: { deviceId: dlna.id } });

    await row(page, "Bedroom").click();
    await picker(page).getByRole("alert").filter({ hasText: "Bedroom isn't answering." }).waitFor();
    await page.keyboard.press("Escape");
    await page.getByRole("button", { name: "Casting device: Den TV" }).click();
    await row(page, "Den TV · LG C3").waitFor();
    expect(await picker(page).getByRole("alert").count()).toBe(0);
  });
});

describe("cast bar", () => {
  it("follows the cast, pauses and resumes its episode, and shows a failure with its own Stop", async () => {
    const movies = library(3, (id) => ({ duration: 5400 }));
    let state: Record<string, unknown> = { deviceId: dlna.id, deviceName: "Den TV", movieId: 2, episode: 2, title: "T2", playing: true, positionSecs: 61 };
    const answers = answersFor(movies, {
      cast_state: () => state,
      cast_pause: () => (state = { ...state, playing: false }),
      cast_play: () => (state = { ...state, playing: true }),
      cast_stop: new Reject({ kind: "busy" }),
    });
    const { page } = await open(answers, "#/library");
    const bar = page.locator("[data-shown]");
    await bar.getByText("T2").waitFor();
    await bar.getByText(/^01:0\d \/ 1:30:00$/).waitFor();
    expect(await page.locator("main").getAttribute("data-cast-bar")).toBe("");
    await idleClick(bar.getByRole("button", { name: "Pause" }));
    await idleClick(bar.getByRole("button", { name: "Resume" }));
    await bar.getByRole("button", { name: "Pause" }).waitFor();
    await idleClick(bar.getByRole("button", { name: "Stop" }));
    await bar.getByRole("alert").filter({ hasText: "Something went wrong talking to Den TV. Try again, or pick another screen." }).waitFor();
    await bar.getByRole("button", { name: "Stop", exact: true }).waitFor();
    expect(sentCasts()).toEqual([
      { cmd: "cast_pause", args: { deviceId: dlna.id } },
      { cmd: "cast_play", args: { deviceId: dlna.id, movieId: 2, episode: 2 } },
      { cmd: "cast_stop", args: { deviceId: dlna.id } },
    ]);
    await bar.getByRole("button", { name: "Open T2" }).click();
    await page.getByRole("heading", { name: "T2" }).waitFor();
  });

  it("hides when a state without a title arrives", async () => {
    const { page } = await open(
      answersFor(library(2), { cast_state: { deviceId: dlna.id, deviceName: "Den TV", movieId: 1, title: "T1", playing: false } }),
      "#/library",
    );
    await page.locator("[data-shown]").getByText("T1").waitFor();
    await expect.poll(() => suite.site.streams()).toBe(1);
    suite.site.pushEvent({ type: "cast", deviceId: dlna.id, deviceName: "Den TV", movieId: null, title: null, playing: false });
    await page.locator("[data-shown]").waitFor({ state: "detached" });
    expect(await page.locator("main").getAttribute("data-cast-bar")).toBeNull();
  });
});

/**
 * The QR code read from the dialog's canvas (`png` null) or from a screenshot, with the card's
 * white padding around the drawn symbol as a reader sees it. The pixels cross from the page as one
 * base64 text: as an array of numbers, a device scale 2 image took many seconds to pass.
 */
async function readCode(page: Page, png: Buffer | null): Promise<string | undefined> {
  const image = await page.evaluate(async (data) => {
    let source: CanvasImageSource;
    let width: number;
    let height: number;
    const pad = data === null ? 24 : 0;
    if (data === null) {
      const canvas = document.querySelector("canvas")!;
      [source, width, height] = [canvas, canvas.width, canvas.height];
    } else {
      const img = new Image();
      img.src = `data:image/png;base64,${data}`;
      await img.decode();
      [source, width, height] = [img, img.naturalWidth, img.naturalHeight];
    }
    const out = document.createElement("canvas");
    out.width = width + 2 * pad;
    out.height = height + 2 * pad;
    const ctx = out.getContext("2d")!;
    ctx.fillStyle = "#fff";
    ctx.fillRect(0, 0, out.width, out.height);
    ctx.drawImage(source, pad, pad);
    const bytes = new Uint8Array(ctx.getImageData(0, 0, out.width, out.height).data.buffer);
    let text = "";
    for (let at = 0; at < bytes.length; at += 0x8000) text += String.fromCharCode(...bytes.subarray(at, at + 0x8000));
    return { width: out.width, height: out.height, pixels: btoa(text) };
  }, png && png.toString("base64"));
  const pixels = new Uint8ClampedArray(Buffer.from(image.pixels, "base64"));
  return jsQR(pixels, image.width, image.height)?.data;
}

const decodeCanvas = (page: Page) => readCode(page, null);
const decodeScreenshot = async (page: Page, element: Locator) => readCode(page, await element.screenshot());

describe("phone link dialog", () => {
  const openers = {
    "#/library": (page: Page) => page.locator("header").getByRole("button", { name: "Watch on your phone" }).click(),
    "#/movie/2": async (page: Page) => {
      await page.getByRole("heading", { name: "T2" }).waitFor();
      await page.locator("main").getByRole("button", { name: "Watch on your phone" }).click();
    },
  };
  it.each([
    [1, "#/library", null],
    [1, "#/movie/2", "#/movie/2"],
    [2, "#/library", null],
    [2, "#/movie/2", "#/movie/2"],
  ] as const)("draws a code that reads back as the phone link, at device scale %d on %s", async (scale, hash, route) => {
    const { page } = await open(answersFor(library(2)), hash, { scale });
    await openers[hash](page);
    const dialog = page.getByRole("dialog", { name: "Watch on your phone" });
    await dialog.locator("canvas").waitFor();
    const expected = buildPhoneLink(phoneLink, route);
    expect(await decodeCanvas(page)).toBe(expected);
    expect(await decodeScreenshot(page, dialog.locator("canvas").locator("../.."))).toBe(expected);
    expect(await dialog.locator("canvas").evaluate((canvas: HTMLCanvasElement) => [canvas.width, canvas.style.width])).toEqual([168 * scale, "168px"]);

    const copy = dialog.getByRole("button", { name: "http://192.168.1.8:6600" });
    await copy.click();
    await expect.poll(() => page.evaluate(() => navigator.clipboard.readText())).toBe(expected);
  });

  it("waits for the server, gives up after 20 s, and starts the wait over on reopening", async () => {
    const { page } = await open(answersFor(library(2), { server_url: null }), "#/library", { clock: true });
    await page.getByRole("button", { name: "Watch on your phone" }).click();
    const dialog = page.getByRole("dialog", { name: "Watch on your phone" });
    await dialog.getByText("Waiting for the local server…").waitFor();
    expect(await dialog.getByRole("button", { name: "Starting…" }).isDisabled()).toBe(true);
    await page.clock.fastForward(20_000);
    await dialog.getByText("Movanith's local server hasn't started. Restarting Movanith usually fixes it.").waitFor();
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    await page.getByRole("button", { name: "Watch on your phone" }).click();
    await dialog.getByText("Waiting for the local server…").waitFor();
  });

  it.each([
    ["another scheme", "ftp://host/#access=x"],
    ["a script address", "javascript:alert(1)//#access=x"],
    ["no access key", "http://host:6600/#route=%2Flibrary"],
    ["more than a code holds", `http://host/#access=${"x".repeat(4000)}`],
  ])(
    "shows no code for a link with %s",
    async (_, link) => {
      const { page } = await open(answersFor(library(2), { server_url: link }), "#/library");
      await page.getByRole("button", { name: "Watch on your phone" }).click();
      const dialog = page.getByRole("dialog", { name: "Watch on your phone" });
      await dialog.getByRole("button", { name: /Starting…|http:\/\/host/ }).waitFor();
      expect(await dialog.locator("canvas").isVisible()).toBe(false);
      expect(await suite.session!.problems()).toEqual([]);
    },
  );
});

describe("settings and header", () => {
  it("adds, rescans and removes folders with their notices", async () => {
    const removing = gate<unknown>();
    let places: unknown[] = [{ id: 1, path: "/srv/media/Films", name: null }, { id: 2, path: "D:\\Shows\\", name: "TV" }];
    const answers = answersFor(library(3, (id) => ({ placeId: id === 3 ? 2 : 1 })), {
      list_places: () => places,
      get_config: null,
      is_auto_launch_enabled: false,
      app_version: new Reject("no version"),
      "plugin:dialog|open": "C:\\Videos\\Films",
      add_place: ({ path, name }: Record<string, unknown>) => void (places = [...places, { id: 3, path, name }]),
      remove_place: () => removing.promise,
      set_config: null,
    });
    const { page } = await open(answers, "#/settings");
    await page.getByText("Movanith 1.0.0").waitFor();
    await page.getByText("2 videos").waitFor();
    await page.getByText("1 videos").waitFor();
    await page.getByText("Films", { exact: true }).waitFor();

    await page.getByRole("button", { name: "+ Add folder" }).click();
    await page.getByRole("status").filter({ hasText: "Films was added and the library was refreshed." }).waitFor();
    expect(suite.session!.calls.find((call) => call.cmd === "add_place")?.args).toEqual({ path: "C:\\Videos\\Films", name: "Films" });

    await page.getByRole("button", { name: "Remove" }).nth(1).click();
    const dialog = page.getByRole("dialog", { name: "Remove TV?" });
    await dialog.getByText("Movanith will forget this folder and its library entries.", { exact: false }).waitFor();
    await dialog.getByRole("button", { name: "Remove from Movanith" }).click();
    await expect.poll(() => suite.session!.commands()).toContain("remove_place");
    expect(await dialog.getByRole("button", { name: "Close" }).count()).toBe(0);
    await page.keyboard.press("Escape");
    await page.mouse.click(5, 5);
    expect(await dialog.isVisible()).toBe(true);
    removing.open(new Reject("database is locked"));
    // The page behind the modal is hidden from the accessibility tree, so the notice is found by its role attribute.
    await page.locator('[role="alert"]').filter({ hasText: "That folder couldn't be removed from Movanith." }).waitFor();
    expect(await dialog.isVisible()).toBe(true);
    answers.remove_place = () => void (places = places.filter((place) => (place as { id: number }).id !== 2));
    await idleClick(dialog.getByRole("button", { name: "Remove from Movanith" }));
    await page.getByRole("status").filter({ hasText: "TV was removed from Movanith. Files on disk were not changed." }).waitFor();
    await dialog.waitFor({ state: "detached" });

    answers["plugin:dialog|open"] = null;
    await idleClick(page.getByRole("button", { name: "+ Add folder" }));
    await page.getByRole("status").filter({ hasText: "was removed" }).waitFor({ state: "detached" });
    expect(suite.session!.commands().filter((cmd) => cmd === "add_place")).toHaveLength(1);
  });

  it("turns the settings over and copies the access link", async () => {
    let stored: string | null = null;
    let launch = false;
    let answerCheck: (() => void) | null = null;
    const answers = answersFor(library(1), {
      server_url: null,
      get_config: () => stored,
      set_config: ({ value }: Record<string, unknown>) => void (stored = value as string),
      is_auto_launch_enabled: () => launch,
      set_auto_launch: ({ enabled }: Record<string, unknown>) => void (launch = enabled as boolean),
      app_version: "0.2.2",
      // Held until the test has seen the button wait: a check that ends by itself can come and go
      // between two looks on a loaded machine.
      check_update: () => new Promise((done) => (answerCheck = () => done(null))),
    });
    const { page } = await open(answers, "#/settings");
    await page.getByText("Movanith 0.2.2").waitFor();
    const gpu = page.getByRole("switch", { name: "Use the graphics card when converting" });
    await expect.poll(() => gpu.isChecked()).toBe(true);
    await gpu.click({ force: true });
    await expect.poll(() => gpu.isChecked()).toBe(false);
    expect(stored).toBe("off");
    await gpu.click({ force: true });
    await expect.poll(() => gpu.isChecked()).toBe(true);
    expect(stored).toBe("on");
    const login = page.getByRole("switch", { name: "Launch at login" });
    await login.click({ force: true });
    await expect.poll(() => login.isChecked()).toBe(true);
    expect(suite.session!.calls.filter((call) => call.cmd === "set_auto_launch")).toEqual([{ cmd: "set_auto_launch", args: { enabled: true } }]);

    await page.getByText("Starting…").waitFor();
    await page.getByRole("button", { name: "Copy access link" }).click();
    await page.getByRole("button", { name: "Copied" }).waitFor();
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe("");

    const check = page.getByRole("button", { name: "Check for updates" });
    await check.click();
    await expect.poll(() => check.isDisabled()).toBe(true);
    await expect.poll(() => answerCheck !== null, { message: "the page asked for an update check" }).toBe(true);
    answerCheck!();
    await expect.poll(() => check.isDisabled()).toBe(false);

    await page.getByRole("button", { name: "View notices" }).click();
    await page.getByRole("heading", { name: "Open-source notices" }).waitFor();
    await page.getByText("FFmpeg · GPL v2+").waitFor();
  });

  it("typing a search on the settings page opens the library with it and keeps the focus", async () => {
    const { page } = await open(answersFor(library(12)), "#/settings");
    const search = page.getByRole("searchbox", { name: "Search titles" });
    await search.click();
    await page.keyboard.type("T1");
    await page.locator("button[data-movie-id]").first().waitFor();
    expect(await page.evaluate(() => location.hash)).toBe("#/library");
    expect(await page.evaluate(() => (document.activeElement as HTMLInputElement).value)).toBe("T1");
    await page.keyboard.type("2");
    await page.getByRole("button", { name: "1 title. Sort By date added" }).waitFor();
  });

  it("names the theme the button switches to", async () => {
    const { page } = await open(null, "#/library", { theme: "light" });
    await page.getByRole("button", { name: "Switch to dark theme" }).click();
    await page.getByRole("button", { name: "Switch to light theme" }).waitFor();
    expect(await page.evaluate(() => [document.documentElement.dataset.theme, localStorage.getItem("movanith-theme")])).toEqual(["dark", "dark"]);
    await page.reload();
    await page.getByRole("button", { name: "Switch to light theme" }).waitFor();
  });
});

describe("casting, phone link and settings screenshots", () => {
  const movies = library(12, (id) => ({ title: `Title ${id}`, year: 2000 + id, duration: 5400 }));
  const casting = { deviceId: dlna.id, deviceName: "Den TV", movieId: 3, episode: 0, title: "Title 3", playing: true, positionSecs: 1834, mode: "direct" };
  const openPicker = (page: Page) => page.locator("header").getByRole("button", { name: /Choose a TV|Casting device/ }).click();
  const openPhone = (page: Page) => page.locator("header").getByRole("button", { name: "Watch on your phone" }).click();

  // Answers are made when a case runs: they need the served page's origin.
  const screens: Array<[string, () => Record<string, Answer>, string, SessionOptions, (page: Page) => Promise<void>]> = [
    ["picker-scanning", () => answersFor(movies, { discover_devices: () => new Promise(() => {}) }), "#/library", {}, async (page) => {
      await openPicker(page);
      await picker(page).getByText("This can take a few seconds on a local network.").waitFor();
    }],
    ["picker-list", () => answersFor(movies), "#/library", {}, async (page) => {
      await openPicker(page);
      await row(page, "Apple TV").waitFor();
    }],
    ["picker-pairing", () => answersFor(movies, { select_device: new Reject({ kind: "pairingRequired", device: "192.168.1.40" }) }), "#/library", {}, async (page) => {
      await openPicker(page);
      await row(page, "Apple TV").click();
      await picker(page).getByRole("button", { name: "Cast via DLNA" }).waitFor();
    }],
    ["picker-ready", () => answersFor(movies, { select_device: { deviceId: dlna.id, deviceName: "Den TV" } }), "#/library", {}, async (page) => {
      await openPicker(page);
      await row(page, "Den TV · LG C3").click();
      await picker(page).getByText("Ready to cast to").waitFor();
    }],
    ["castbar", () => answersFor(movies, { cast_state: casting }), "#/library", {}, async (page) => {
      await page.locator("[data-shown]").getByText("Title 3").waitFor();
    }],
    ["castbar-error", () => answersFor(movies, { cast_state: casting, cast_pause: new Reject({ kind: "deviceNotFound", id: dlna.id }) }), "#/library", {}, async (page) => {
      await page.locator("[data-shown]").getByRole("button", { name: "Pause" }).click();
      await page.locator("[data-shown]").getByRole("alert").waitFor();
      await page.mouse.move(0, 0);
    }],
    ["phone-link", () => answersFor(movies), "#/library", {}, async (page) => {
      await openPhone(page);
      await page.getByRole("dialog").locator("canvas").waitFor();
    }],
    ["phone-link-waiting", () => answersFor(movies, { server_url: null }), "#/library", {}, async (page) => {
      await openPhone(page);
      await page.getByRole("dialog").getByText("Waiting for the local server…").waitFor();
    }],
    ["phone-link-not-started", () => answersFor(movies, { server_url: null }), "#/library", { clock: true }, async (page) => {
      await openPhone(page);
      await page.clock.fastForward(20_000);
      await page.getByRole("dialog").getByText("Movanith's local server hasn't started.", { exact: false }).waitFor();
    }],
    ["settings", () => answersFor(movies, { get_config: null, is_auto_launch_enabled: true, app_version: "0.2.2" }), "#/settings", {}, async (page) => {
      await page.getByText("Movanith 0.2.2").waitFor();
    }],
    ["settings-remove", () => answersFor(movies, { get_config: null, is_auto_launch_enabled: false, app_version: "0.2.2" }), "#/settings", {}, async (page) => {
      await page.getByRole("button", { name: "Remove" }).click();
      await page.getByRole("dialog", { name: "Remove this folder?" }).waitFor();
    }],
    ["notices", () => answersFor(movies), "#/notices", {}, async (page) => {
      await page.getByRole("heading", { name: "Open-source notices" }).waitFor();
    }],
  ];

  // One case per screen and theme: together they outlast any one case's limit on a loaded machine.
  it.each((["light", "dark"] as const).flatMap((theme) => screens.map((screen) => [screen[0], theme, screen] as const)))(
    "saves the %s screen in the %s theme",
    async (name, theme, [, answers, hash, options, ready]) => {
      const { page } = await open(answers(), hash, { ...options, theme });
      await ready(page);
      await page.screenshot({ path: join(artifacts, `${name}-${theme}.png`) });
    },
  );
});
