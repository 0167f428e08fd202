// Page speed in Debian's chromium (playwright-core of web/, the DevTools protocol):
//  - the phone page's first load before its grid shows, as the LAN server serves it: the HTML,
//    scripts and styles the browser fetches, gzip-compressed (the HLS library loads on demand
//    and is left out). Goal: at most 60 KiB.
//  - from navigation to the first 60 cards drawn, with the CPU slowed 4× and 100 ms added to
//    every request, over a library of 2,000 movies; several rounds, median. Goal: at most 1.0 s.
//  - the desktop library view over 20,000 titles scrolled from top to bottom by wheel steps: the
//    longest task and the tasks over 50 ms. Goal: none over 50 ms.
// Usage: node bench/pages.mjs [build-dir]; PAGES_BENCH_ONLY=phone or =desktop runs one part.
import { mkdir, mkdtemp, rm, writeFile } from "node:fs/promises";
import { loadavg, tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { pathToFileURL } from "node:url";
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
  await page.goto(`${origin}/#access=${harness.info.control}`);
  await page.waitForFunction((selector) => document.querySelector(selector) !== null, cardSelector);
  const counted = [];
  const other = [];
  for (const response of responses) {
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
  return total;
}

async function phoneCards(browser, harness) {
  const origin = `http://127.0.0.1:${harness.info.port}`;
  const times = [];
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
    await context.close();
  }
  const figure = median(times);
  console.log(
    `pages: phone first 60 cards ${figure.toFixed(3)} s median of ${cardRounds} (goal <= 1.0 s; CPU 4x slower, +100 ms per request, ${phoneMovies} movies), rounds ${times.map((t) => t.toFixed(3)).join(" ")}, load ${load1()}`,
  );
  return figure;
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

const scratch = await mkdtemp(join(tmpdir(), "movanith-pages-bench-"));
let harness;
let browser;
let status = 0;
try {
  const only = process.env.PAGES_BENCH_ONLY;
  browser = await phone.launchChromium();
  let bytes = 0;
  let seconds = 0;
  let longest = 0;
  if (!only || only === "phone") {
    harness = await libraryHarness(scratch);
    bytes = await phoneFirstLoad(browser, harness);
    seconds = await phoneCards(browser, harness);
  }
  if (!only || only === "desktop") longest = await desktopScroll(browser);
  const missed = [bytes > 60 * 1024 && "phone first load", seconds > 1.0 && "phone first cards", longest > 50 && "desktop scroll"].filter(Boolean);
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
