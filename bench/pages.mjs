// Page speed in Debian's chromium (playwright-core of web/, the DevTools protocol):
//  - the phone page's first load before its grid shows, as the LAN server serves it: the HTML,
//    scripts and styles the browser fetches, gzip-compressed (the HLS library loads on demand
//    and is left out). Goal: at most 60 KiB.
//  - from navigation to the first 60 cards drawn, with the CPU slowed 4× and 100 ms added to
//    every request, over a library of 2,000 movies; several rounds, median. Goal: at most 1.0 s.
//  - from a tap on a card to the title view drawn, same throttling. Goal: at most 300 ms.
//  - the desktop library view over 20,000 titles scrolled from top to bottom by wheel steps: the
//    longest task and the tasks over 50 ms. Goal: none over 50 ms.
//  - in the real window (the window driver under its own Xvfb, a library made with the LAN
//    harness): the web process after scrolling 2,000 titles that all have covers to the end, goal
//    at most 500 MB; the program's own process with 20,000 titles against an empty library, goal
//    at most 50 MB above it.
// Usage: node bench/pages.mjs [build-dir]; PAGES_BENCH_ONLY=phone, =desktop or =window runs one
// part.
import { execFile, spawn } from "node:child_process";
import { copyFile, mkdir, mkdtemp, readdir, readFile, rm, writeFile } from "node:fs/promises";
import { createConnection } from "node:net";
import { loadavg, tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { pathToFileURL } from "node:url";
import { promisify } from "node:util";
import { constants, gzipSync } from "node:zlib";

const repo = resolve(import.meta.dirname, "..");
const web = join(repo, "web");
const build = resolve(process.argv[2] ?? join(repo, "build"));
process.env.MOVANITH_LAN_HARNESS ??= join(build, "tests/harness/movanith-lan-harness");

const phoneMovies = 2000;
const desktopMovies = 20000;
const cardRounds = 5;
const wheelStep = 600;
// A view that cannot keep up would take hours to reach its end: the scroll stops after this long
// and reports how far it came.
const scrollBudgetSeconds = Number(process.env.PAGES_BENCH_SCROLL_SECONDS ?? 300);

// The web tests' own helpers (TypeScript), loaded through Vite's module runner.
const { runnerImport } = await import(pathToFileURL(join(web, "node_modules/vite/dist/node/index.js")).href);
const load = async (path) =>
  (await runnerImport(join(web, path), { root: web, configFile: false, logLevel: "error" })).module;
const lan = await load("tests/support/lan.ts");
const phone = await load("tests/support/phone.ts");
const desktop = await load("tests/desktop/harness.ts");

const load1 = () => loadavg()[0].toFixed(1);
const kib = (bytes) => (bytes / 1024).toFixed(1);
const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};
const gzipSize = (body) => gzipSync(body, { level: constants.Z_BEST_COMPRESSION }).length;

// Empty files are enough: the grid needs titles, not pictures or streams.
async function makeLibrary(places, count) {
  for (let folder = 0; folder < count / 10; ++folder) {
    const dir = join(places, `Films ${String(folder).padStart(3, "0")}`);
    await mkdir(dir, { recursive: true });
    for (let k = 0; k < 10; ++k) await writeFile(join(dir, `Film ${folder * 10 + k}.mp4`), "");
  }
}

// One harness run adds and refreshes the library; the measured one starts on that data, so that
// no refresh and no cover backfill of 2,000 unreadable files run beside the page.
async function libraryHarness(scratch) {
  const places = join(scratch, "places");
  const data = join(scratch, "data");
  await makeLibrary(places, phoneMovies);
  const first = await lan.startHarness(data, [places], true);
  const listed = await lan.harnessJson(first.info, "/api/movies");
  await first.stop();
  if (listed.length !== phoneMovies) throw new Error(`the library holds ${listed.length} movies, not ${phoneMovies}`);
  return lan.startHarness(data, [], false);
}

const cardSelector = "#app li button";

// Records (as wall-clock milliseconds, as request timings are) the moment the first card is in the
// document.
const firstCardClock = `(() => {
  const watch = new MutationObserver(() => {
    if (!document.querySelector(${JSON.stringify(cardSelector)})) return;
    watch.disconnect();
    window.__firstCardAt = performance.timeOrigin + performance.now();
  });
  watch.observe(document, { childList: true, subtree: true });
})();`;

// Records the moment the first 60 cards are in the document and a frame has drawn them.
const cardClock = `(() => {
  const watch = new MutationObserver(() => {
    if (document.querySelectorAll(${JSON.stringify(cardSelector)}).length < 60) return;
    watch.disconnect();
    requestAnimationFrame(() => { window.__cardsDrawnAt = performance.now(); });
  });
  watch.observe(document, { childList: true, subtree: true });
})();`;

async function phoneFirstLoad(browser, harness) {
  const origin = `http://127.0.0.1:${harness.info.port}`;
  const { context, page } = await phone.phoneContext(browser, "dark");
  const responses = [];
  page.on("response", (response) => responses.push(response));
  await page.addInitScript(firstCardClock);
  await page.goto(`${origin}/#access=${harness.info.control}`);
  const shown = await page.waitForFunction(() => window.__firstCardAt, undefined, { timeout: 60_000 });
  const shownAt = await shown.jsonValue();
  // What the page fetches once its grid shows (the views behind it) is not part of the first load.
  await page.waitForLoadState("networkidle").catch(() => undefined);
  const counted = [];
  const other = [];
  const later = [];
  for (const response of responses) {
    if (response.request().timing().startTime > shownAt) {
      later.push(new URL(response.url()).pathname);
      continue;
    }
    const kind = response.request().resourceType();
    const url = response.url();
    const path = new URL(url).pathname;
    if (/\/assets\/hls-/.test(path)) continue;
    // The event stream never ends; only the API list's size is of interest beside the files.
    if (kind === "eventsource" || path === "/api/sse") continue;
    const isFile = kind === "document" || kind === "script" || kind === "stylesheet";
    const body = await response.body().catch((error) => {
      if (isFile) throw new Error(`${response.status()} ${kind} ${path}: ${error.message}`);
      return Buffer.alloc(0);
    });
    const entry = { path, kind, raw: body.length, gzip: gzipSize(body) };
    (isFile ? counted : other).push(entry);
  }
  await context.close();
  const total = counted.reduce((sum, entry) => sum + entry.gzip, 0);
  const raw = counted.reduce((sum, entry) => sum + entry.raw, 0);
  console.log(
    `pages: phone first load ${kib(total)} KiB gzip (goal <= 60 KiB), ${kib(raw)} KiB as served, load ${load1()}`,
  );
  for (const entry of counted) {
    console.log(`  ${entry.kind.padEnd(10)} ${entry.path.padEnd(34)} ${kib(entry.gzip).padStart(6)} KiB gzip  ${kib(entry.raw).padStart(7)} KiB`);
  }
  for (const entry of other) {
    console.log(`  (not counted) ${entry.kind} ${entry.path} ${kib(entry.gzip)} KiB gzip, ${kib(entry.raw)} KiB`);
  }
  if (later.length) console.log(`  (not counted, after the grid showed) ${later.join(" ")}`);
  return total;
}

// Taps the first card and records when the title's heading is in the document and a frame has
// drawn it.
const tapClock = `(() => {
  const started = performance.now();
  const watch = new MutationObserver(() => {
    if (!document.querySelector("#app h1")) return;
    watch.disconnect();
    requestAnimationFrame(() => { window.__titleDrawnIn = performance.now() - started; });
  });
  watch.observe(document, { childList: true, subtree: true });
  document.querySelector(${JSON.stringify(cardSelector)}).click();
})()`;

async function phoneCards(browser, harness) {
  const origin = `http://127.0.0.1:${harness.info.port}`;
  const times = [];
  const taps = [];
  for (let round = 0; round < cardRounds; ++round) {
    // A fresh context each round: nothing cached, paired by its link as a first visit is.
    const { context, page } = await phone.phoneContext(browser, "dark");
    const cdp = await context.newCDPSession(page);
    await cdp.send("Network.enable");
    await cdp.send("Network.emulateNetworkConditions", {
      offline: false,
      latency: 100,
      downloadThroughput: -1,
      uploadThroughput: -1,
    });
    await cdp.send("Emulation.setCPUThrottlingRate", { rate: 4 });
    await page.addInitScript(cardClock);
    await page.goto(`${origin}/#access=${harness.info.control}`);
    const drawn = await page.waitForFunction(() => window.__cardsDrawnAt, undefined, { timeout: 60_000 });
    times.push((await drawn.jsonValue()) / 1000);
    // Nobody picks a title within a second and a half of seeing the grid.
    await new Promise((done) => setTimeout(done, 1500));
    await page.evaluate(tapClock);
    const tapped = await page.waitForFunction(() => window.__titleDrawnIn, undefined, { timeout: 60_000 });
    taps.push(await tapped.jsonValue());
    await context.close();
  }
  const figure = median(times);
  const tap = median(taps);
  console.log(
    `pages: phone first 60 cards ${figure.toFixed(3)} s median of ${cardRounds} (goal <= 1.0 s; CPU 4x slower, +100 ms per request, ${phoneMovies} movies), rounds ${times.map((t) => t.toFixed(3)).join(" ")}, load ${load1()}`,
  );
  console.log(
    `pages: phone tap on a card to its title view drawn ${tap.toFixed(0)} ms median of ${cardRounds} (goal <= 300 ms; same throttling), rounds ${taps.map((t) => t.toFixed(0)).join(" ")}, load ${load1()}`,
  );
  return { figure, tap };
}

// Long tasks from the first script on, kept on the window.
const longTaskWatch = `(() => {
  window.__longTasks = [];
  new PerformanceObserver((list) => {
    for (const entry of list.getEntries()) window.__longTasks.push(entry.duration);
  }).observe({ type: "longtask", buffered: true });
})();`;

async function desktopScroll(browser) {
  const site = await desktop.buildAndServe();
  try {
    const session = await desktop.openSession(browser, site, {
      answers: desktop.standardAnswers(site.origin, desktop.library(desktopMovies)),
    });
    const { page } = session;
    await page.addInitScript(longTaskWatch);
    await page.goto(`${site.origin}/#/library`);
    const cards = "button[data-movie-id]";
    await page.waitForFunction((selector) => document.querySelectorAll(selector).length > 0, cards);
    const onLoad = await page.evaluate(() => window.__longTasks.splice(0));
    const main = page.locator("main");
    const box = await main.boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    const frame = () => page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    let steps = 0;
    let state;
    const started = Date.now();
    let reached = true;
    for (;;) {
      await page.mouse.wheel(0, wheelStep);
      await frame();
      ++steps;
      state = await main.evaluate(
        (area, selector) => ({
          end: area.scrollTop + area.clientHeight >= area.scrollHeight - 1,
          cards: document.querySelectorAll(selector).length,
        }),
        cards,
      );
      if (state.end && state.cards === desktopMovies) break;
      if (steps % 100 === 0) console.error(`  desktop scroll: ${steps} steps, ${state.cards} cards`);
      if (Date.now() - started > scrollBudgetSeconds * 1000) {
        reached = false;
        break;
      }
    }
    // Tasks still running from the last step end before the list is read.
    await frame();
    const tasks = await page.evaluate(() => window.__longTasks.splice(0));
    const problems = await session.problems();
    await session.close();
    if (problems.length > 0) throw new Error(`the desktop page reported: ${problems.join("; ")}`);
    const longest = tasks.length ? Math.max(...tasks) : 0;
    const seconds = ((Date.now() - started) / 1000).toFixed(0);
    const reach = reached
      ? `top to bottom in ${seconds} s`
      : `NOT at the end after ${seconds} s: ${state.cards} cards drawn`;
    console.log(
      `pages: desktop scroll over ${desktopMovies} titles: longest task ${longest.toFixed(0)} ms, ${tasks.length} over 50 ms (goal none), ${steps} wheel steps of ${wheelStep} px, ${reach}, load ${load1()}`,
    );
    if (onLoad.length) {
      console.log(`  (not counted) opening the view: ${onLoad.length} over 50 ms, longest ${Math.max(...onLoad).toFixed(0)} ms`);
    }
    return reached ? longest : Infinity;
  } finally {
    await site.close();
  }
}

// --- the real window ----------------------------------------------------------------------

const run = promisify(execFile);
const windowDriverPath = join(build, "tests/harness/movanith-window-driver");
const windowCovered = 2000;
const windowLarge = 20000;
// Each screenful waits for its covers, which a loaded machine decodes slowly.
const windowBudgetSeconds = Number(process.env.PAGES_BENCH_WINDOW_SECONDS ?? 900);
const mib = (kbytes) => (kbytes / 1024).toFixed(0);

// The resident size of a process in KiB, or 0 once it is gone.
async function residentKiB(pid) {
  const status = await readFile(`/proc/${pid}/status`, "utf8").catch(() => "");
  return Number(/^VmRSS:\s+(\d+)/m.exec(status)?.[1] ?? 0);
}

// The web processes the driver's window runs its page in: its descendants of that name.
async function webProcesses(root) {
  const parents = new Map();
  const names = new Map();
  for (const entry of await readdir("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    const stat = await readFile(`/proc/${entry}/stat`, "utf8").catch(() => "");
    const match = /^\d+ \((.*)\) \S+ (\d+)/s.exec(stat);
    if (!match) continue;
    parents.set(Number(entry), Number(match[2]));
    names.set(Number(entry), match[1]);
  }
  const below = (pid) => {
    for (let up = parents.get(pid); up; up = parents.get(up)) if (up === root) return true;
    return false;
  };
  return [...names].filter(([pid, name]) => name.startsWith("WebKitWebProces") && below(pid)).map(([pid]) => pid);
}

// One window driver on its own display over the application data folder of `home`.
async function startWindow(home) {
  const socket = join(home, "control.sock");
  const child = spawn(windowDriverPath, ["--control", socket, "--data-dir", home, "--own-display"], {
    stdio: ["ignore", "pipe", "pipe"],
  });
  let log = "";
  child.stderr.on("data", (chunk) => (log = (log + chunk).slice(-4000)));
  await new Promise((done, fail) => {
    let out = "";
    child.stdout.on("data", (chunk) => {
      out += chunk;
      if (/^ready /m.test(out)) done();
    });
    child.once("exit", (code) => fail(new Error(`the window driver ended (${code}) before its window was ready: ${log}`)));
  });
  const control = createConnection(socket);
  await new Promise((done, fail) => control.once("connect", done).once("error", fail));
  let buffered = "";
  const waiting = [];
  control.on("data", (chunk) => {
    buffered += chunk;
    for (let end = buffered.indexOf("\n"); end >= 0; end = buffered.indexOf("\n")) {
      const line = buffered.slice(0, end);
      buffered = buffered.slice(end + 1);
      waiting.shift()?.(JSON.parse(line));
    }
  });
  const request = (message) =>
    new Promise((done, fail) => {
      waiting.push((reply) => (reply.ok ? done(reply.value) : fail(new Error(`${message.op}: ${reply.error}`))));
      control.write(`${JSON.stringify(message)}\n`);
    });
  const evaluate = (script) => request({ op: "eval", script });
  return {
    pid: child.pid,
    evaluate,
    log: () => log,
    async waitFor(script, what, seconds = 120) {
      const deadline = Date.now() + seconds * 1000;
      let seen;
      while (Date.now() < deadline) {
        seen = await evaluate(script);
        if (seen === true || (typeof seen === "number" && seen > 0)) return seen;
        await new Promise((done) => setTimeout(done, 250));
      }
      throw new Error(`window: no ${what} after ${seconds} s (saw ${JSON.stringify(seen)})`);
    },
    async stop() {
      control.destroy();
      try {
        process.kill(-child.pid, "SIGKILL");
      } catch {
        // Already gone.
      }
      await new Promise((done) => (child.exitCode !== null || child.signalCode !== null ? done() : child.once("exit", done)));
    },
  };
}

// A library of `count` titles made by the LAN harness in the application data folder of `home`;
// with `covers`, every title gets a 1280×720 JPEG cover in the cover folder as the backfill
// renders them. Every title is stamped as probed, so that no backfill runs beside the window.
async function windowLibrary(scratch, name, count, covers) {
  const home = join(scratch, name);
  const appData = join(home, "com.movanith.desktop");
  await mkdir(appData, { recursive: true });
  if (count === 0) return home;
  const places = join(scratch, `${name}-places`);
  await makeLibrary(places, count);
  const harness = await lan.startHarness(appData, [places], true);
  const listed = await lan.harnessJson(harness.info, "/api/movies");
  await harness.stop();
  if (listed.length !== count) throw new Error(`the window library holds ${listed.length} movies, not ${count}`);
  const database = join(appData, "library.db");
  let sql = "BEGIN; UPDATE movie SET probed_at = unixepoch();";
  if (covers) {
    const cover = join(appData, "cover");
    await mkdir(cover, { recursive: true });
    const frames = 24;
    await run("ffmpeg", ["-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=1",
      "-frames:v", String(frames), "-q:v", "3", join(cover, "frame-%02d.jpg")]);
    for (const movie of listed) {
      const file = join(cover, `${movie.id}.jpg`);
      await copyFile(join(cover, `frame-${String(1 + (movie.id % frames)).padStart(2, "0")}.jpg`), file);
    }
    sql += ` UPDATE movie SET cover = '${cover.replaceAll("'", "''")}/' || id || '.jpg';`;
  }
  await run("sqlite3", [database, `${sql} COMMIT;`]);
  return home;
}

const cardCount = `return document.querySelectorAll("button[data-movie-id]").length;`;

// The page settles (the list, the first grid, the covers in view) before a figure is read.
const settle = () => new Promise((done) => setTimeout(done, 3000));

async function windowProgram(home, count) {
  const window = await startWindow(home);
  try {
    if (count > 0) await window.waitFor(cardCount, "card");
    else await window.waitFor(`return document.querySelector("#app")?.childElementCount ?? 0;`, "first-run page");
    await settle();
    // The window's own script engine keeps the list's text until it collects: the figure is the
    // last of ten samples a second apart, and the first beside it.
    const samples = [];
    for (let k = 0; k < 10; ++k) {
      samples.push(await residentKiB(window.pid));
      await new Promise((done) => setTimeout(done, 1000));
    }
    return { last: samples.at(-1), first: samples[0] };
  } finally {
    await window.stop();
  }
}

// One step of the scroll: a screenful down, then the covers in view are waited for.
const scrollStep = `
  const area = document.querySelector("main");
  area.scrollTop += area.clientHeight;
  await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
  const started = Date.now();
  for (;;) {
    const view = area.getBoundingClientRect();
    const pending = [...area.querySelectorAll("button[data-movie-id] img")].filter((img) => {
      const box = img.getBoundingClientRect();
      return box.bottom > view.top && box.top < view.bottom && !(img.complete && img.naturalWidth > 0);
    });
    if (pending.length === 0 || Date.now() - started > 10000) break;
    await new Promise((done) => setTimeout(done, 50));
  }
  return {
    end: area.scrollTop + area.clientHeight >= area.scrollHeight - 1,
    cards: area.querySelectorAll("button[data-movie-id]").length,
    covers: area.querySelectorAll("button[data-movie-id] img").length,
  };`;

async function windowCoveredScroll(home) {
  const window = await startWindow(home);
  try {
    await window.waitFor(cardCount, "card");
    await settle();
    const [web] = await webProcesses(window.pid);
    if (!web) throw new Error("window: no web process below the driver");
    const before = await residentKiB(web);
    let peak = before;
    let state;
    let steps = 0;
    const started = Date.now();
    do {
      state = await window.evaluate(scrollStep);
      ++steps;
      peak = Math.max(peak, await residentKiB(web));
      if (Date.now() - started > windowBudgetSeconds * 1000) break;
      if (steps % 25 === 0) console.error(`  window scroll: ${steps} screenfuls, ${state.cards} cards, web process ${mib(await residentKiB(web))} MB`);
    } while (!(state.end && state.cards === windowCovered));
    const reached = state.end && state.cards === windowCovered;
    await settle();
    const after = await residentKiB(web);
    peak = Math.max(peak, after);
    const program = await residentKiB(window.pid);
    return { before, after, peak, steps, seconds: (Date.now() - started) / 1000, program, covers: state.covers, reached, cards: state.cards };
  } finally {
    await window.stop();
  }
}

async function windowMemory(scratch) {
  const empty = await windowLibrary(scratch, "window-empty", 0, false);
  const large = await windowLibrary(scratch, "window-large", windowLarge, false);
  const covered = await windowLibrary(scratch, "window-covered", windowCovered, true);
  const emptyKiB = (await windowProgram(empty, 0)).last;
  const largeRun = await windowProgram(large, windowLarge);
  const largeKiB = largeRun.last;
  const growth = largeKiB - emptyKiB;
  console.log(
    `pages: window program with ${windowLarge} titles ${mib(largeKiB)} MB, ${mib(growth)} MB above the empty library's ${mib(emptyKiB)} MB (goal <= 50 MB above; ${mib(largeRun.first)} MB 10 s before), load ${load1()}`,
  );
  const scroll = await windowCoveredScroll(covered);
  console.log(
    `pages: window web process after scrolling ${windowCovered} covered titles ${scroll.reached ? "to the end" : `NOT to the end (${scroll.cards} cards)`} ${mib(scroll.after)} MB (goal <= 500 MB), ${mib(scroll.before)} MB at the first grid, peak ${mib(scroll.peak)} MB, ${scroll.steps} screenfuls in ${scroll.seconds.toFixed(0)} s, ${scroll.covers} cover pictures in the document at the end, program ${mib(scroll.program)} MB, load ${load1()}`,
  );
  return { growthMiB: growth / 1024, webMiB: scroll.reached ? scroll.after / 1024 : Infinity };
}

const scratch = await mkdtemp(join(tmpdir(), "movanith-pages-bench-"));
let harness;
let browser;
let status = 0;
try {
  const only = process.env.PAGES_BENCH_ONLY;
  browser = await phone.launchChromium();
  let bytes = 0;
  let cards = { figure: 0, tap: 0 };
  let longest = 0;
  let window = { growthMiB: 0, webMiB: 0 };
  if (!only || only === "phone") {
    harness = await libraryHarness(scratch);
    bytes = await phoneFirstLoad(browser, harness);
    cards = await phoneCards(browser, harness);
    await harness.stop();
    harness = undefined;
  }
  if (!only || only === "desktop") longest = await desktopScroll(browser);
  if (!only || only === "window") window = await windowMemory(scratch);
  const missed = [
    bytes > 60 * 1024 && "phone first load",
    cards.figure > 1.0 && "phone first cards",
    cards.tap > 300 && "phone tap to title",
    longest > 50 && "desktop scroll",
    window.webMiB > 500 && "window web process",
    window.growthMiB > 50 && "window program",
  ].filter(Boolean);
  console.log(`pages: goals ${missed.length ? `missed: ${missed.join(", ")}` : "met"}`);
} catch (error) {
  console.error(`bench pages: ${error?.stack ?? error}`);
  status = 1;
} finally {
  await browser?.close();
  await harness?.stop();
  await rm(scratch, { recursive: true, force: true });
}
process.exit(status);
