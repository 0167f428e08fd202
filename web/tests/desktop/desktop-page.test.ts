// @vitest-environment node
import { join } from "node:path";

import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";

import type { Movie } from "../../src/shared/types";
import { testMovie } from "../../src/shared/testMovie";
import {
  artifacts,
  gate,
  library,
  openSession,
  pixelsAt,
  useDesktopSuite,
  Reject,
  standardAnswers,
  type Answer,
} from "./harness";

const suite = useDesktopSuite();

const cards = "button[data-movie-id]";

const coreAnswers = (movies: Movie[], extra: Record<string, Answer> = {}) => standardAnswers(suite.site.origin, movies, extra);

async function open(answers: Record<string, Answer> | null, hash: string, theme?: "light" | "dark") {
  suite.session = await openSession(suite.browser, suite.site, answers ? { answers, theme } : { sample: true, theme });
  await suite.session.page.goto(`${suite.site.origin}/${hash}`);
  return suite.session;
}

const cardCount = (page: Page) => page.locator(cards).count();
const waitCards = (page: Page, count: number) =>
  page.waitForFunction(
    ([selector, n]) => document.querySelectorAll(selector as string).length === n,
    [cards, count] as const,
  );
const clickInPage = (page: Page, name: string) =>
  page.getByRole("button", { name, exact: true }).evaluate((button: HTMLElement) => button.click());
const scrollToEnd = (page: Page) =>
  page.locator("main").evaluate((main) => (main.scrollTop = main.scrollHeight));

describe("desktop page with the bridge stand-in", () => {
  it("pages 300 titles by 120 through the button, and by scrolling near the end", async () => {
    const { page } = await open(coreAnswers(library(300)), "#/library");
    await waitCards(page, 120);
    await clickInPage(page, "Show more titles");
    await waitCards(page, 240);
    await clickInPage(page, "Show more titles");
    await waitCards(page, 300);
    expect(await page.getByRole("button", { name: "Show more titles" }).count()).toBe(0);

    await page.reload();
    await waitCards(page, 120);
    await scrollToEnd(page);
    await waitCards(page, 240);
    await scrollToEnd(page);
    await waitCards(page, 300);
  });

  it("lets the covers of cards far from the view go once more than a page shows, and takes them back near", async () => {
    const { page } = await open(coreAnswers(library(300, (id) => ({ cover: `/data/cover/${id}.jpg` }))), "#/library");
    await waitCards(page, 120);
    const first = page.locator(cards).first();
    const last = page.locator(cards).last();
    // One page keeps every picture, near or far.
    expect(await page.locator(`${cards} img`).count()).toBe(120);
    await clickInPage(page, "Show more titles");
    await waitCards(page, 240);
    await last.locator("img").waitFor({ state: "detached" });
    expect(await first.locator("img").count()).toBe(1);
    await scrollToEnd(page);
    await waitCards(page, 300);
    await scrollToEnd(page);
    await first.locator("img").waitFor({ state: "detached" });
    await last.locator("img").waitFor({ state: "attached" });
    await page.locator("main").evaluate((main) => (main.scrollTop = 0));
    await first.locator("img").waitFor({ state: "attached" });
  });

  it("leaves a let-go cover picture with no source to load from, neither its file nor its card-size set", async () => {
    const { page } = await open(coreAnswers(library(300, (id) => ({ cover: `/data/cover/${id}.jpg` }))), "#/library");
    await waitCards(page, 120);
    // The pictures taken out of the document, with the sources they kept.
    await page.evaluate(() => {
      const gone: { src: string | null; srcset: string | null }[] = [];
      (window as unknown as { __gone: typeof gone }).__gone = gone;
      new MutationObserver((records) => {
        for (const record of records) {
          for (const node of record.removedNodes) {
            if (node instanceof HTMLImageElement) gone.push({ src: node.getAttribute("src"), srcset: node.getAttribute("srcset") });
          }
        }
      }).observe(document.body, { childList: true, subtree: true });
    });
    expect(await page.locator(`${cards} img`).first().getAttribute("srcset")).toContain("?size=card");
    await clickInPage(page, "Show more titles");
    await waitCards(page, 240);
    await page.locator(cards).last().locator("img").waitFor({ state: "detached" });
    const gone = await page.evaluate(() => (window as unknown as { __gone: unknown[] }).__gone);
    expect(gone.length).toBeGreaterThan(0);
    expect(gone.filter((img) => JSON.stringify(img) !== JSON.stringify({ src: null, srcset: null }))).toEqual([]);
  });

  it("keeps the count and the scroll when coming back from a title, with a fresh sort", async () => {
    const { page } = await open(coreAnswers(library(300)), "#/library");
    await waitCards(page, 120);
    await clickInPage(page, "Show more titles");
    await waitCards(page, 240);
    await page.getByRole("button", { name: "300 titles. Sort By date added" }).click();
    await page.getByRole("menuitemradio", { name: "By title" }).click();
    await page.getByRole("button", { name: "300 titles. Sort By title" }).waitFor();
    await page.locator("main").evaluate((main) => (main.scrollTop = 2000));
    await page.locator(`${cards}[data-movie-id="250"]`).evaluate((card: HTMLElement) => card.click());
    await page.getByRole("heading", { name: "T250" }).waitFor();
    await page.getByRole("link", { name: "Back to library" }).click();
    await page.getByRole("button", { name: "300 titles. Sort By date added" }).waitFor();
    expect(await cardCount(page)).toBe(240);
    expect(await page.locator("main").evaluate((main) => main.scrollTop)).toBe(2000);
  });

  it("still loads more after the list shrank below a page and grew again", async () => {
    const { page } = await open(coreAnswers(library(300)), "#/library");
    await waitCards(page, 120);
    await page.getByRole("searchbox", { name: "Search titles" }).fill("T29");
    await waitCards(page, 11);
    await page.getByRole("searchbox", { name: "Search titles" }).fill("");
    await waitCards(page, 120);
    await scrollToEnd(page);
    await waitCards(page, 240);
  });

  it("draws the search field's focus ring along the field's rounded shape, by pointer and by keyboard", async () => {
    const { page } = await open(coreAnswers(library(3)), "#/library");
    await waitCards(page, 3);
    const field = page.getByRole("searchbox", { name: "Search titles" });
    // What each element from the field up to the header draws around itself.
    const rings = () =>
      field.evaluate((input) => {
        const drawn: { element: string; ring: string; radius: string }[] = [];
        for (let element: Element | null = input; element && element.tagName !== "HEADER"; element = element.parentElement) {
          const style = getComputedStyle(element);
          const outline = style.outlineStyle !== "none" && parseFloat(style.outlineWidth) > 0;
          drawn.push({
            element: `${element.tagName.toLowerCase()}.${element.className}`,
            ring: `${outline ? `outline ${style.outlineWidth} ${style.outlineStyle}` : ""}|${style.boxShadow}`,
            radius: style.borderTopLeftRadius,
          });
        }
        return drawn;
      });
    const unfocused = await rings();
    const focusBy: [string, () => Promise<void>][] = [
      ["pointer", () => field.click()],
      [
        "keyboard",
        async () => {
          await page.getByRole("link", { name: "Open library" }).focus();
          await page.keyboard.press("Tab");
        },
      ],
    ];
    for (const [way, focus] of focusBy) {
      await page.locator("main").click({ position: { x: 5, y: 5 } });
      await focus();
      await expect.poll(() => field.evaluate((input) => document.activeElement === input), { message: way }).toBe(true);
      const focused = await rings();
      const ringed = focused.filter((now, i) => now.ring !== unfocused[i]?.ring);
      expect(ringed.length, `${way}: no element draws a ring`).toBeGreaterThan(0);
      expect(ringed.filter((now) => parseFloat(now.radius) === 0), `${way}: square rings`).toEqual([]);
    }
  });

  it("draws a keyboard-focused card's ring along its rounded poster, in both themes", async () => {
    for (const theme of ["dark", "light"] as const) {
      const { page, context } = await open(coreAnswers(library(3)), "#/library", theme);
      await waitCards(page, 3);
      const card = page.locator(cards).nth(1);
      const poster = await card.evaluate((element) => {
        const box = element.firstElementChild!.getBoundingClientRect();
        return { left: box.left, top: box.top, right: box.right, bottom: box.bottom };
      });
      const middle = { x: (poster.left + poster.right) / 2, y: (poster.top + poster.bottom) / 2 };
      // Just outside the poster: where a ring along its edges lies, and the corners of its box,
      // which a square ring covers and a rounded one leaves as they were.
      const edges = [
        [middle.x, poster.top - 3],
        [middle.x, poster.bottom + 3],
        [poster.left - 3, middle.y],
        [poster.right + 3, middle.y],
      ];
      const corners = [
        [poster.left - 3, poster.top - 3],
        [poster.right + 3, poster.top - 3],
        [poster.left - 3, poster.bottom + 3],
        [poster.right + 3, poster.bottom + 3],
      ];
      const picture = async (name: string) => {
        const path = join(artifacts, `card-focus-${name}-${theme}.png`);
        const png = await page.screenshot({ path, scale: "css", animations: "disabled" });
        return pixelsAt(context, png, [...edges, ...corners]);
      };
      const before = await picture("none");
      await page.keyboard.press("Tab");
      await card.focus();
      expect(await card.evaluate((element) => element.matches(":focus-visible"))).toBe(true);
      const after = await picture("keyboard");
      const changed = after.map((pixel, i) => pixel.some((channel, c) => Math.abs(channel - before[i]![c]!) > 24));
      expect(changed.slice(0, 4), `${theme}: the ring along each edge (top, bottom, left, right)`).toEqual([true, true, true, true]);
      expect(changed.slice(4), `${theme}: the corners of the poster's box`).toEqual([false, false, false, false]);
      await context.close();
    }
  });

  it("closes a header tooltip when its button opens another page, though the focus stays on it", async () => {
    const { page } = await open(coreAnswers(library(3)), "#/library");
    await waitCards(page, 3);
    const tooltip = page.getByRole("tooltip");
    for (const [name, text, hash] of [
      ["Open settings", "Settings", "#/settings"],
      ["Open library", "Library", "#/library"],
    ] as const) {
      const trigger = page.getByRole(name === "Open library" ? "link" : "button", { name, exact: true });
      await trigger.focus();
      await tooltip.filter({ hasText: text }).waitFor();
      await page.keyboard.press("Enter");
      await expect.poll(() => page.evaluate(() => location.hash), { message: name }).toBe(hash);
      await tooltip.waitFor({ state: "detached" });
      expect(await trigger.evaluate((element) => document.activeElement === element), name).toBe(true);
    }
  });

  it("gives a card the kit's tooltip with its title, one card's at a time, closed once a card opens its title", async () => {
    const { page } = await open(coreAnswers(library(3)), "#/library");
    await waitCards(page, 3);
    // No title attribute: the web view would draw that tooltip in a window of its own.
    expect(await page.locator(`${cards}[title], ${cards} [title]`).count()).toBe(0);
    const [first, second] = [page.locator(cards).nth(0), page.locator(cards).nth(1)];
    const nameOf = (card: typeof first) => card.evaluate((element) => (element as HTMLElement).innerText.trim().split("\n")[0]);
    const [firstName, secondName] = [await nameOf(first), await nameOf(second)];
    await first.hover();
    await page.getByRole("tooltip").filter({ hasText: firstName }).waitFor();
    await second.hover();
    await page.getByRole("tooltip").filter({ hasText: secondName }).waitFor();
    // The first card let its machinery go and is as it was drawn.
    await expect.poll(() => page.locator('[role="tooltip"]').count()).toBe(1);
    expect(await first.evaluate((element) => element.getAttributeNames().sort())).toEqual(["class", "data-movie-id", "type"]);
    await first.hover();
    await page.getByRole("tooltip").filter({ hasText: firstName }).waitFor();
    await first.click();
    await page.getByRole("heading", { level: 1, name: firstName }).waitFor();
    await page.getByRole("tooltip").waitFor({ state: "detached" });
  });

  it("gives no card the pointer while the view scrolls, and gives it back once the scroll has settled", async () => {
    const { page } = await open(coreAnswers(library(300)), "#/library");
    await waitCards(page, 120);
    // What the pointer would hit at the centre of a poster in view, where its play mark lies over
    // the picture: read in the scroll event, and again once the scroll has settled.
    await page.evaluate(() => {
      const main = document.querySelector("main")!;
      (window as unknown as { posterHit: () => string }).posterHit = () => {
        const top = main.getBoundingClientRect().top;
        const card = [...main.querySelectorAll("button[data-movie-id]")].find((element) => {
          const box = element.getBoundingClientRect();
          return box.top > top && box.bottom < innerHeight;
        });
        const poster = card?.firstElementChild?.getBoundingClientRect();
        if (!poster) return "no card in view";
        const target = document.elementFromPoint(poster.left + poster.width / 2, poster.top + poster.height / 2);
        return target?.closest("button[data-movie-id]") === card ? "its card" : `a ${target?.tagName ?? "nothing"}`;
      };
    });
    const posterHit = () => page.evaluate(() => (window as unknown as { posterHit: () => string }).posterHit());
    expect(await posterHit()).toBe("its card");
    const duringScroll = await page.locator("main").evaluate(
      (main) =>
        new Promise<string>((done) => {
          main.addEventListener("scroll", () => done((window as unknown as { posterHit: () => string }).posterHit()), { once: true });
          main.scrollTop += 300;
        }),
    );
    expect(duringScroll, "what the pointer hits over a poster in the scroll event").toMatch(/^a /);
    await page.waitForFunction(() => !document.querySelector("[data-scrolling]"), undefined, { timeout: 30_000 });
    expect(await posterHit(), "what the pointer hits over a poster once the scroll has settled").toBe("its card");
  });

  it("lays the shown cards out as one grid of full rows at every width, also after a resize", async () => {
    const { page } = await open(coreAnswers(library(300)), "#/library");
    await waitCards(page, 120);
    await clickInPage(page, "Show more titles");
    await waitCards(page, 240);
    // Cards drawn in parts stay in the document; layout them all to read where each one sits.
    await page.addStyleTag({ content: "main div { content-visibility: visible !important }" });
    const rows = () =>
      page.evaluate((selector) => {
        const rowsAt = new Map<number, number>();
        let last = -Infinity;
        for (const card of document.querySelectorAll(selector)) {
          const top = Math.round(card.getBoundingClientRect().top);
          if (top < last) return { counts: [], pitches: [], outOfOrder: true };
          rowsAt.set(top, (rowsAt.get(top) ?? 0) + 1);
          last = top;
        }
        const tops = [...rowsAt.keys()];
        const counts = [...rowsAt.values()];
        const pitches = tops.slice(1).map((top, k) => top - (tops[k] ?? 0));
        return { counts, pitches, outOfOrder: false };
      }, cards);
    for (const width of [1280, 1000, 700, 1100]) {
      await page.setViewportSize({ width, height: 800 });
      await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
      const { counts, pitches, outOfOrder } = await rows();
      expect(outOfOrder, `width ${width}`).toBe(false);
      const columns = counts[0] ?? 0;
      expect(counts.slice(0, -1).every((count) => count === columns), `width ${width}: ${counts}`).toBe(true);
      expect(counts.at(-1), `width ${width}`).toBe(240 - columns * (counts.length - 1));
      expect(Math.max(...pitches) - Math.min(...pitches), `width ${width}: ${pitches}`).toBeLessThanOrEqual(1);
    }
  });

  it("updates changed cards in place: unchanged cards keep their pictures", async () => {
    const movies = library(12, (id) => ({ cover: `/data/cover/${id}.jpg` }));
    const answers = coreAnswers(movies);
    const { page } = await open(answers, "#/library");
    await waitCards(page, 12);
    await page.locator("img").evaluateAll((images) => images.forEach((img) => ((img as unknown as { mark: number }).mark = 1)));
    answers.query_movie = ({ id }: Record<string, unknown>) => (id === 5 ? { ...movies[4], title: "Renamed" } : null);
    await suite.session!.emit("library:refresh", { added: [], removed: [], updated: [5, 7] });
    await page.locator(`${cards}[data-movie-id="5"]`).getByText("Renamed", { exact: true }).first().waitFor();
    await waitCards(page, 11);
    const marks = await page.locator("img").evaluateAll((images) =>
      images.map((img) => (img as unknown as { mark?: number }).mark ?? 0),
    );
    expect(marks).toEqual(Array(11).fill(1));
    expect(await page.locator("img").first().getAttribute("src")).toMatch(/^asset:\/\/localhost\/data\/cover\/\d+\.jpg$/);
    // A cover that does not load (no asset scheme in this browser) leaves the text poster.
    const first = page.locator(`${cards}[data-movie-id="12"]`);
    await first.locator("img").evaluate((img: HTMLImageElement) =>
      img.complete ? undefined : new Promise((done) => img.addEventListener("error", done, { once: true })),
    );
    expect(await first.locator("img").evaluate((img: HTMLImageElement) => img.naturalWidth)).toBe(0);
    expect(await first.getByText("T12", { exact: true }).count()).toBe(2);
  });

  it("adds a folder dropped on the window and opens the library", async () => {
    const answers = coreAnswers([], { list_places: [] });
    const { page } = await open(answers, "#/library");
    await page.getByText("Drop a folder. Your wall of posters, in seconds.").waitFor();
    await expect.poll(() => suite.session!.listening()).toContain("window:drag-drop");
    answers.list_places = [{ id: 1, path: "/home/u/My Films", name: "My Films" }];
    answers.query_movies = library(3);
    await suite.session!.emit("window:drag-drop", { type: "over", paths: [], position: { x: 5, y: 5 } });
    await suite.session!.emit("window:drag-drop", { type: "drop", paths: ["/home/u/My Films"], position: { x: 5, y: 5 } });
    await page.getByRole("button", { name: "0 titles. Sort By date added" }).or(page.getByText("No videos in your folders.")).first().waitFor();
    expect(suite.session!.calls.find((call) => call.cmd === "add_place")?.args).toEqual({ path: "/home/u/My Films", name: "My Films" });
    await expect.poll(() => suite.session!.commands().slice(-3)).toEqual(["add_place", "list_places", "refresh_library"]);
    await expect.poll(() => suite.session!.listening()).not.toContain("window:drag-drop");
  });

  it("says a drop without paths could not be read", async () => {
    const { page } = await open(coreAnswers([], { list_places: [] }), "#/library");
    await page.getByText("Drop a folder. Your wall of posters, in seconds.").waitFor();
    await page.getByText("Drop a folder.", { exact: false }).evaluate((text) =>
      text.parentElement!.dispatchEvent(new DragEvent("drop", { bubbles: true, cancelable: true })),
    );
    await page.getByRole("alert").filter({ hasText: "Movanith couldn’t read that drop. Use “Choose folder” instead." }).waitFor();
    expect(suite.session!.commands()).not.toContain("add_place");
  });

  it("drops the drag-and-drop subscription of a page that closed before it was made", async () => {
    suite.session = await openSession(suite.browser, suite.site, { answers: coreAnswers(library(2)) });
    suite.session.holdListens.add("window:drag-drop");
    const { page } = suite.session;
    await page.goto(`${suite.site.origin}/#/onboarding`);
    await expect.poll(() => suite.session!.calls.some((call) => call.args.event === "window:drag-drop")).toBe(true);
    await page.evaluate(() => (location.hash = "/library"));
    await waitCards(page, 2);
    suite.session.releaseListens();
    await expect.poll(() => suite.session!.calls.some((call) => call.cmd === "plugin:event|unlisten" && call.args.event === "window:drag-drop")).toBe(true);
    expect(suite.session.listening()).not.toContain("window:drag-drop");
  });

  it("shows the scan banner only for a rescan started here, and follows the refresh", async () => {
    const refresh = gate();
    const answers = coreAnswers([], { refresh_library: () => refresh.promise });
    const { page } = await open(answers, "#/library");
    await page.getByText("No videos in your folders.").waitFor();
    await expect.poll(() => suite.session!.listening()).toContain("library:scan-progress");
    await suite.session!.emit("library:scan-progress", { path: "/srv/media/Films", found: 2 });
    expect(await page.getByText("Scanning", { exact: false }).count()).toBe(0);

    await page.getByRole("button", { name: "Rescan" }).click();
    await expect.poll(() => suite.session!.commands()).toContain("refresh_library");
    await suite.session!.emit("library:scan-progress", { path: "/srv/media/Films", found: 4 });
    const banner = page.getByRole("status").filter({ hasText: "Scanning Films — 4" });
    await banner.waitFor();
    expect(await banner.textContent()).toContain("/srv/media/Films");
    await suite.session!.emit("library:scan-progress", { path: "C:\\Videos\\Shows", found: 9 });
    await page.getByRole("status").filter({ hasText: "Scanning Shows — 9" }).waitFor();

    answers.query_movie = ({ id }: Record<string, unknown>) => testMovie(id as number, { title: "Found" });
    await suite.session!.emit("library:refresh", { added: [1], removed: [], updated: [] });
    refresh.open(null);
    await page.getByRole("status").filter({ hasText: "Scanning" }).waitFor({ state: "detached" });
    await waitCards(page, 1);
  });

  it("connects to the server's event stream and follows cast events", async () => {
    const movies = library(3);
    const { page } = await open(coreAnswers(movies, { cast_state: { deviceId: "d", deviceName: "Den", playing: false } }), "#/movie/2");
    await page.getByRole("button", { name: "Play on TV" }).waitFor();
    await expect.poll(() => suite.site.streams()).toBe(1);
    suite.site.pushEvent({ type: "cast", deviceId: "d", deviceName: "Den · LG", movieId: 2, title: "T2", playing: true, positionSecs: 10, mode: "transcode" });
    await page.getByRole("button", { name: "Pause on TV" }).waitFor();
    await page.getByText("Casting · Den · LG").waitFor();
    await page.getByText("Transcodes on demand").waitFor();
  });

  it("sends the exact cast commands of the title view", async () => {
    const movies = [
      testMovie(3, { childrenJson: JSON.stringify(["S/e1.mkv", "S/e2.mkv", "S/e3.mkv", "S/e4.mkv"]), progress: [{ episode: 4, positionSecs: 90, updatedAt: 1 }] }),
      testMovie(4),
    ];
    let state: Record<string, unknown> = { deviceId: "dlna:x", deviceName: "Den · LG", movieId: 9, title: "Other", playing: true, episode: 0 };
    const answers = coreAnswers(movies, {
      cast_state: () => state,
      cast_play: ({ movieId, episode }: Record<string, unknown>) =>
        (state = { ...state, movieId, episode, title: `T${movieId}`, playing: true }),
      cast_pause: () => (state = { ...state, playing: false }),
      cast_stop: () => (state = { deviceId: "dlna:x", deviceName: "Den · LG", movieId: null, title: null, playing: false }),
    });
    const { page } = await open(answers, "#/movie/3");
    // Another title is being cast: this one offers its own resume episode, without a stop.
    // An action button takes no second press while it still shows its last run.
    const press = async (name: string) => {
      const button = page.getByRole("button", { name, exact: true });
      await expect.poll(() => button.getAttribute("data-state")).toBe("idle");
      await button.click();
    };
    await press("Resume EP04 on TV");
    await press("Pause on TV");
    await press("Resume on TV");
    await page.getByRole("button", { name: "Pause on TV" }).waitFor();
    await press("Stop casting");
    await page.getByRole("button", { name: "Stop casting" }).waitFor({ state: "detached" });
    const sent = suite.session!.calls.filter((call) => call.cmd.startsWith("cast_") && call.cmd !== "cast_state");
    expect(sent).toEqual([
      { cmd: "cast_play", args: { deviceId: "dlna:x", movieId: 3, episode: 4 } },
      { cmd: "cast_pause", args: { deviceId: "dlna:x" } },
      { cmd: "cast_play", args: { deviceId: "dlna:x", movieId: 3, episode: 4 } },
      { cmd: "cast_stop", args: { deviceId: "dlna:x" } },
    ]);
    expect(suite.session!.commands().slice(0, 5).sort()).toEqual(["cast_state", "list_places", "query_movies", "server_local_url", "server_url"]);
    const opening = suite.session!.calls
      .filter((call) => call.cmd === "query_movie" || call.cmd === "playability")
      .sort((x, y) => x.cmd.localeCompare(y.cmd));
    expect(opening).toEqual([
      { cmd: "playability", args: { movieId: 3, episode: 0 } },
      { cmd: "query_movie", args: { id: 3 } },
    ]);
  });

  it("a failed cast opens the picker with its text; without a receiver the picker opens unsent", async () => {
    const answers = coreAnswers(library(3), {
      cast_state: { deviceId: "dlna:x", deviceName: "Den · LG", playing: false },
      cast_play: new Reject({ kind: "deviceNotFound", id: "dlna:x" }),
      discover_devices: [],
    });
    const { page } = await open(answers, "#/movie/2");
    await page.getByRole("button", { name: "Play on TV" }).click();
    const dialog = page.getByRole("dialog", { name: "Cast to which screen?" });
    await dialog.getByRole("alert").filter({ hasText: "Den isn't answering. It may be asleep — try turning it on, or pick another screen." }).waitFor();
    expect(suite.session!.commands()).toContain("cast_play");
    await suite.session!.close();

    const { page: second } = await open(coreAnswers(library(3), { discover_devices: [] }), "#/movie/2");
    await second.getByRole("button", { name: "Play on TV" }).click();
    await second.getByRole("dialog", { name: "Cast to which screen?" }).getByText("No screens found. Check that the TV is awake and on the same Wi-Fi.").waitFor();
    expect(suite.session!.commands().filter((cmd) => cmd.startsWith("cast_") && cmd !== "cast_state")).toEqual([]);
  });

  it.each(["#/movie/abc", "#/movie/0", "#/movie/-3", "#/movie/1.5"])("%s shows the not-found text without a command", async (hash) => {
    const { page } = await open(coreAnswers(library(3)), hash);
    await page.getByText("We couldn't find that title.").waitFor();
    expect(suite.session!.commands()).not.toContain("query_movie");
  });

  it("renders hostile names as text and survives wrong-shaped answers", async () => {
    const hostile = `<img src=x onerror="window.__pwned=1">\u202Eevil${"x".repeat(1000)}`;
    const answers = coreAnswers(
      [testMovie(1, { title: hostile, childrenJson: "{not json", tags: [hostile] }), { id: "2" } as unknown as Movie],
      { list_places: [{ id: 1, path: hostile, name: null }, "junk"], cast_state: "junk", server_url: 42 },
    );
    const { page } = await open(answers, "#/library");
    await waitCards(page, 1);
    expect(await page.evaluate(() => (window as unknown as { __pwned?: number }).__pwned)).toBeUndefined();
    await page.locator(cards).first().hover();
    expect(await page.getByRole("tooltip").textContent()).toBe(hostile);
    expect(await page.locator(cards).first().textContent()).not.toContain(" eps");
    await page.locator(cards).first().click();
    await page.getByRole("heading", { level: 1 }).waitFor();
    expect(await page.getByRole("heading", { level: 1 }).textContent()).toBe(hostile);
    expect(await page.getByText("Season 1", { exact: false }).count()).toBe(0);
  });
});

describe("desktop page in sample mode under the window's policy", () => {
  it.each<[string, string]>([
    ["#/library", "12 titles. Sort By date added"],
    ["#/movie/3", "Resume EP04 on TV"],
    ["#/movie/1", "Play on TV"],
    ["#/onboarding", "Choose folder"],
    ["#/movie/999", "Back to library"],
    ["#/settings", "Back to library"],
    ["#/notices", "Back to settings"],
    ["##", "12 titles. Sort By date added"],
  ])("%s opens without a policy violation, page error or outside request", async (hash, control) => {
    const { page } = await open(null, hash);
    await page.getByRole(control.startsWith("Back to") ? "link" : "button", { name: control }).waitFor();
    expect(await suite.session!.problems()).toEqual([]);
  });

  it("rescans, filters, sorts and casts from the sample library", async () => {
    const { page } = await open(null, "#/library");
    await waitCards(page, 12);
    await page.getByRole("button", { name: "Folders" }).click();
    await page.getByRole("menuitemradio", { name: "Downloads" }).click();
    await page.getByText("Nothing here with these filters on.").waitFor();
    await page.getByText("12 titles are waiting behind them.").waitFor();
    await page.getByRole("button", { name: "Show all folders" }).click();
    await waitCards(page, 12);

    // "Recently added" brings the date sort back; another sort resets the Show filter.
    await page.getByRole("button", { name: "12 titles. Sort By date added" }).click();
    await page.getByRole("menuitemradio", { name: "By title" }).click();
    await page.getByRole("combobox", { name: "Show" }).click();
    await page.getByRole("option", { name: "Series" }).click();
    await page.getByRole("button", { name: "1 title. Sort By title" }).waitFor();
    await page.getByRole("combobox", { name: "Show" }).click();
    await page.getByRole("option", { name: "Recently added" }).click();
    await page.getByRole("button", { name: "12 titles. Sort By date added" }).waitFor();
    await page.getByRole("button", { name: "12 titles. Sort By date added" }).click();
    await page.getByRole("menuitemradio", { name: "By year" }).click();
    await expect.poll(() => page.getByRole("combobox", { name: "Show" }).textContent()).toContain("All");

    await page.getByRole("searchbox", { name: "Search titles" }).fill("zzz");
    await page.getByText("Nothing matches “zzz”.").waitFor();
    await page.getByRole("button", { name: "Clear search" }).click();
    await waitCards(page, 12);

    await page.locator(`${cards}[data-movie-id="1"]`).click();
    await page.getByRole("button", { name: "Play on TV" }).click();
    await page.getByText("Casting · Living Room TV").waitFor();
    await page.getByRole("button", { name: "Stop casting" }).click();
    await page.getByRole("button", { name: "Play on TV" }).waitFor();
    expect(await suite.session!.problems()).toEqual([]);
  });
});

describe("desktop page screenshots", () => {
  const movies = library(12, (id) => ({ title: `Title ${id}`, year: 2000 + id, duration: 5400 + id * 60 }));

  // Answers are made when a case runs: they need the served page's origin; none is sample mode.
  const screens: Array<[string, (() => Record<string, Answer>) | null, string, (page: Page) => Promise<void>]> = [
    ["start", () => coreAnswers(movies, { list_places: () => new Promise(() => {}) }), "#/library", (page) => page.getByText("Starting Movanith…").waitFor()],
    ["start-error", () => coreAnswers(movies, { list_places: new Reject("unable to open database file: /home/u/.local/share/movanith/library.db") }), "#/library", (page) => page.getByRole("button", { name: "Try again" }).waitFor()],
    ["first-run", null, "#/onboarding", (page) => page.getByRole("button", { name: "Choose folder" }).waitFor()],
    ["library", null, "#/library", (page) => waitCards(page, 12).then(() => undefined)],
    ["library-scan", null, "#/library", async () => {}],
    ["library-empty-search", null, "#/library", async (page) => {
      await page.getByRole("searchbox", { name: "Search titles" }).fill("Casablanca");
      await page.getByText("Nothing matches “Casablanca”.").waitFor();
    }],
    ["title-series", null, "#/movie/3", (page) => page.getByRole("button", { name: "Resume EP04 on TV" }).waitFor()],
    ["title-casting", null, "#/movie/1", async (page) => {
      await page.getByRole("button", { name: "Play on TV" }).click();
      const pause = page.getByRole("button", { name: "Pause on TV" });
      await expect.poll(() => pause.getAttribute("data-state")).toBe("idle");
    }],
    ["title-not-found", null, "#/movie/999", (page) => page.getByText("We couldn't find that title.").waitFor()],
  ];

  // One case per screen and theme: together they outlast any one case's limit on a loaded machine.
  it.each((["light", "dark"] as const).flatMap((theme) => screens.map((screen) => [screen[0], theme, screen] as const)))(
    "saves the %s screen in the %s theme",
    async (name, theme, [, answers, hash, ready]) => {
      if (name === "library-scan") {
        // A rescan started from the folder menu, held open while progress arrives.
        const refresh = gate();
        const scanAnswers = coreAnswers(movies, {
          refresh_library: () => refresh.promise,
          "plugin:dialog|open": "/srv/media/Nordic Noir",
        });
        const { page } = await open(scanAnswers, "#/library", theme);
        await waitCards(page, 12);
        await page.getByRole("button", { name: "Folders" }).click();
        await page.getByRole("menuitem", { name: "Add folder…" }).click();
        await expect.poll(() => suite.session!.commands()).toContain("refresh_library");
        await suite.session!.emit("library:scan-progress", { path: "/srv/media/Nordic Noir", found: 37 });
        await page.getByRole("status").filter({ hasText: "Scanning Nordic Noir — 37" }).waitFor();
        await page.screenshot({ path: join(artifacts, `${name}-${theme}.png`) });
        refresh.open(null);
      } else {
        const { page } = await open(answers && answers(), hash, theme);
        await ready(page);
        await page.screenshot({ path: join(artifacts, `${name}-${theme}.png`) });
      }
    },
  );
});
