// The library: toolbar, poster grid with paging, scan banner and the empty states.
import { batch, createEffect, createMemo, createSignal, For, on, onCleanup, onMount, Show, type JSX } from "solid-js";

import {
  Button,
  Menu,
  MenuContent,
  MenuItem,
  MenuRadioGroup,
  MenuRadioItem,
  MenuSeparator,
  MenuTrigger,
  Select,
} from "../kit";
import { nextPageLimit, SearchIcon } from "../shared";
import { useContentArea } from "./contentArea";
import { addFolder, goTo, rescanLibrary } from "./core";
import { dataLayer } from "./dataLayer";
import {
  folderLabel,
  hasEpisodes,
  lastComponent,
  libraryTags,
  sortLabels,
  visibleList,
  type SortKey,
} from "./libraryModel";
import { pageStore, type ShowFilter } from "./store";
import { TitleCard } from "./titleCard";
import styles from "./library.module.css";

export const pageStep = 120;

// Kept for the life of the page: coming back from a title shows the same cards at the same place.
// The height of a full block of cards stands in for the blocks not drawn yet, so the scroll
// position restored lands on the same cards.
const kept = { shown: pageStep, scroll: 0, blockHeight: 0, columns: 0 };

// The grid is drawn in blocks of whole rows, each laid out on its own and skipped while out of
// view; a block must hold whole rows, or the next block would start a row early.
const blockRows = 8;
const cardMinWidth = 148;

/** The columns of a grid `width` wide: as many cells of at least 148 px as fit with their gaps. */
export function gridColumns(width: number, columnGap: number): number {
  return Math.max(1, Math.floor((width + columnGap) / (cardMinWidth + columnGap)));
}

// The content height of the first block when it is full, or 0.
function fullBlockHeight(grid: HTMLElement | undefined, size: number): number {
  const first = grid?.firstElementChild as HTMLElement | null | undefined;
  if (!first || first.childElementCount < size) return 0;
  const style = getComputedStyle(first);
  const height = first.offsetHeight - parseFloat(style.paddingTop) - parseFloat(style.paddingBottom);
  return height > 0 ? height : 0;
}

// Once more than a page of cards is shown, covers are kept decoded only for the blocks of cards
// within a screen of the view (at least 1,000 px): a long library scrolled through would otherwise
// hold every picture it passed. A single page keeps all of its pictures.
const coverReach = 1;
const coverReachMin = 1000;

// How long after the last scroll event the cards take hover again.
const scrollSettleMs = 150;

// A newly shown page is drawn this many cards a frame: drawing 120 cards at once took one task of
// up to 100 ms, which a scrolling view shows as a stall. A frame's cost is mostly per card (about
// 1 ms of script, style, layout and paint for each on a quiet machine), so fewer a frame keeps
// each frame short.
const cardsPerFrame = 20;

interface CoverWatch {
  /** Whether the card of `id` is near the view; a card starts as near until the watch says not. */
  near(id: number): () => boolean;
  /** Follows the block `element` holding the cards of `ids`, until the block goes. */
  block(element: HTMLElement, ids: () => readonly number[]): void;
  stop(): void;
}

const sameItems = <T,>(a: readonly T[], b: readonly T[]) =>
  a.length === b.length && a.every((item, k) => item === b[k]);

// The browser reports the blocks entering and leaving the reach, after its own layout: no check
// of positions runs on a scroll frame.
function watchCovers(area: () => HTMLElement | undefined, shownCount: () => number): CoverWatch {
  interface Entry {
    users: number;
    get: () => boolean;
    set: (near: boolean) => void;
  }
  const cards = new Map<number, Entry>();
  const nearBlocks = new Map<Element, boolean>();
  const blockIds = new Map<Element, () => readonly number[]>();
  let observer: IntersectionObserver | undefined;
  let reach = 0;
  const isNear = (element: Element) => shownCount() <= pageStep || nearBlocks.get(element) !== false;
  const apply = (element: Element) => {
    const near = isNear(element);
    for (const id of blockIds.get(element)?.() ?? []) cards.get(id)?.set(near);
  };
  // Reads the view's height: called for the first block and on a resize, never per new block,
  // which would force a layout each time a block is added.
  const observe = () => {
    const root = area();
    if (!root || typeof IntersectionObserver !== "function") return;
    const wanted = Math.max(root.clientHeight * coverReach, coverReachMin);
    if (observer && wanted === reach) return;
    observer?.disconnect();
    reach = wanted;
    observer = new IntersectionObserver(
      (entries) =>
        batch(() => {
          for (const entry of entries) {
            nearBlocks.set(entry.target, entry.isIntersecting);
            apply(entry.target);
          }
        }),
      { root, rootMargin: `${reach}px 0px` },
    );
    for (const element of blockIds.keys()) observer.observe(element);
  };
  const onResize = () => observe();
  if (typeof window !== "undefined") window.addEventListener("resize", onResize);
  // Crossing the one-page line turns every block's rule on or off. The line is a memo of its own:
  // `on` runs again whenever the count changes, and going over every card of every block for each
  // frame of a page being drawn grew with the cards shown.
  const onePage = createMemo(() => shownCount() <= pageStep);
  createEffect(
    on(onePage, () => batch(() => blockIds.forEach((_, element) => apply(element))), { defer: true }),
  );
  return {
    near(id) {
      let entry = cards.get(id);
      if (!entry) {
        const [get, set] = createSignal(true);
        entry = { users: 0, get, set };
        cards.set(id, entry);
      }
      const mine = entry;
      mine.users += 1;
      onCleanup(() => {
        mine.users -= 1;
        if (mine.users === 0 && cards.get(id) === mine) cards.delete(id);
      });
      return mine.get;
    },
    block(element, ids) {
      blockIds.set(element, ids);
      if (observer) observer.observe(element);
      else observe();
      // Cards moving into a block take the block's side.
      const current = createMemo(ids, undefined, { equals: sameItems });
      createEffect(on(current, () => apply(element), { defer: true }));
      onCleanup(() => {
        observer?.unobserve(element);
        blockIds.delete(element);
        nearBlocks.delete(element);
      });
    },
    stop() {
      observer?.disconnect();
      observer = undefined;
      if (typeof window !== "undefined") window.removeEventListener("resize", onResize);
    },
  };
}

const sortKeys: SortKey[] = ["recent", "title", "year", "runtime"];

export function sortTriggerText(count: number, sort: SortKey): { text: string; label: string } {
  const word = count === 1 ? "title" : "titles";
  return {
    text: `${count} ${word} · ${sortLabels[sort]}`,
    label: `${count} ${word}. Sort ${sortLabels[sort]}`,
  };
}

function ScanBanner(): JSX.Element {
  return (
    <Show when={pageStore.scan()}>
      {(scan) => (
        <div class={styles.banner} role="status" aria-live="polite">
          <span class="ui-spinner" style={{ "--ui-spinner-size": "14px" }} aria-hidden="true">
            <span class="ui-spinner-ring" />
          </span>
          <span>
            Scanning {lastComponent(scan().path)} — {scan().found}
          </span>
          <span class={styles.bannerPath}>{scan().path}</span>
        </div>
      )}
    </Show>
  );
}

// Below the grid while more titles wait: a button, and a watch that asks for the next page when
// the block comes within 600 px of the visible part of the content area.
function LoadMore(props: {
  root: HTMLElement | undefined;
  shown: number;
  onReach: () => void;
  drawing: boolean;
}) {
  let block!: HTMLDivElement;
  let observer: IntersectionObserver | undefined;
  onMount(() => {
    if (typeof IntersectionObserver !== "function") return;
    observer = new IntersectionObserver(
      (entries) => {
        // While a page is still being drawn the block has not moved down yet.
        if (!props.drawing && entries.some((entry) => entry.isIntersecting)) props.onReach();
      },
      { root: props.root ?? null, rootMargin: "600px" },
    );
    observer.observe(block);
  });
  // After a page was drawn the block may still be in reach: observing it afresh reports it again.
  createEffect(
    on(
      () => (props.drawing ? -1 : props.shown),
      () => {
        observer?.unobserve(block);
        observer?.observe(block);
      },
      { defer: true },
    ),
  );
  onCleanup(() => observer?.disconnect());
  return (
    <div class={styles.loadMore} ref={block}>
      <Button variant="ghost" size="sm" onClick={props.onReach}>
        Show more titles
      </Button>
    </div>
  );
}

export function LibraryView(): JSX.Element {
  const contentArea = useContentArea();
  const [placeId, setPlaceId] = createSignal<number | null>(null);
  const [tag, setTag] = createSignal<string | null>(null);
  const [sort, setSort] = createSignal<SortKey>("recent");
  const [shown, setShown] = createSignal(kept.shown);

  const visible = createMemo(() =>
    visibleList(pageStore.movies(), {
      search: pageStore.search(),
      placeId: placeId(),
      tag: tag(),
      show: pageStore.filter(),
      sort: sort(),
    }),
  );
  // How many cards may be drawn: a page just added joins over several frames, a first page or a
  // list that grows back within what was drawn shows at once.
  const [drawn, setDrawn] = createSignal(kept.shown);
  const target = () => Math.min(shown(), visible().length);
  let drawFrame: number | undefined;
  const drawMore = () => {
    drawFrame = undefined;
    setDrawn((count) => Math.min(count + cardsPerFrame, Math.max(count, target())));
    if (drawn() < target()) drawFrame = requestAnimationFrame(drawMore);
  };
  createEffect(
    on(target, (wanted) => {
      if (wanted <= drawn() || drawFrame !== undefined) return;
      if (typeof requestAnimationFrame === "function") drawFrame = requestAnimationFrame(drawMore);
      else setDrawn(wanted);
    }),
  );
  onCleanup(() => {
    if (drawFrame !== undefined) cancelAnimationFrame(drawFrame);
  });
  const drawing = () => drawn() < target();
  const cardCount = createMemo(() => Math.min(visible().length, shown(), drawn()));
  // Until the grid was measured the blocks hold a page each.
  const [columns, setColumns] = createSignal(kept.columns);
  const [blockHeight, setBlockHeight] = createSignal(kept.blockHeight);
  const blockSize = () => (columns() > 0 ? columns() * blockRows : pageStep);
  const blockCount = createMemo(() => Math.ceil(cardCount() / blockSize()));
  const blocks = createMemo(() => Array.from({ length: blockCount() }, (_, k) => k));
  // Where the cards of block `k` end: a number, so that a frame adding cards to the last block
  // leaves the blocks before it untouched.
  const blockEnd = (k: number) => createMemo(() => Math.min(cardCount(), (k + 1) * blockSize()));
  let resizes: ResizeObserver | undefined;
  const watchGrid = (element: HTMLDivElement) => {
    resizes?.disconnect();
    if (typeof ResizeObserver !== "function") return;
    resizes = new ResizeObserver((entries) => {
      const width = entries.at(-1)?.contentRect.width ?? 0;
      const gap = parseFloat(getComputedStyle(element).columnGap) || 0;
      if (width > 0) setColumns(gridColumns(width, gap));
      const height = fullBlockHeight(element, blockSize());
      if (height > 0) setBlockHeight(height);
    });
    resizes.observe(element);
  };
  onCleanup(() => resizes?.disconnect());
  let gridElement: HTMLDivElement | undefined;
  const covers = watchCovers(contentArea, cardCount);
  onMount(() => {
    const area = contentArea();
    // While the view scrolls the cards take no hover: every step would start the hover effects of
    // the card that passed under the pointer and end those of the one before.
    let settled: ReturnType<typeof setTimeout> | undefined;
    const onScroll = () => {
      if (settled === undefined) gridElement?.setAttribute("data-scrolling", "");
      clearTimeout(settled);
      settled = setTimeout(() => {
        settled = undefined;
        gridElement?.removeAttribute("data-scrolling");
      }, scrollSettleMs);
    };
    area?.addEventListener("scroll", onScroll, { passive: true });
    onCleanup(() => {
      area?.removeEventListener("scroll", onScroll);
      clearTimeout(settled);
      covers.stop();
    });
  });
  const tags = createMemo(() => libraryTags(pageStore.movies()));
  const anySeries = createMemo(() => pageStore.movies().some(hasEpisodes));
  const chosenPlace = () => pageStore.places().find((place) => place.id === placeId());
  const trigger = () => sortTriggerText(visible().length, sort());

  const showMore = () => setShown((count) => nextPageLimit(count, visible().length, pageStep));

  const chooseShow = (value: string) => {
    pageStore.setFilter(value as ShowFilter);
    if (value === "recent") setSort("recent");
  };
  const chooseSort = (value: string) => {
    setSort(value as SortKey);
    if (value !== "recent") pageStore.setFilter("all");
  };
  const addFromMenu = async () => {
    const path = await dataLayer.pickFolder();
    if (path) await addFolder(path, lastComponent(path));
  };

  onMount(() => {
    const area = contentArea();
    if (area) area.scrollTop = kept.scroll;
  });
  onCleanup(() => {
    kept.shown = shown();
    kept.scroll = contentArea()?.scrollTop ?? 0;
    kept.columns = columns();
    kept.blockHeight = blockHeight();
  });

  const showOptions = () => [
    { value: "all", label: "All" },
    { value: "recent", label: "Recently added" },
    ...(anySeries() ? [{ value: "series", label: "Series" }] : []),
  ];

  const clearFilters = () => {
    setPlaceId(null);
    setTag(null);
    pageStore.setFilter("all");
  };

  const emptyState = (): JSX.Element => {
    if (pageStore.scan()) return null;
    const total = pageStore.movies().length;
    if (total === 0) {
      return (
        <div class={styles.empty}>
          <p class={styles.emptyLine}>No videos in your folders.</p>
          <p class={styles.emptyHint}>
            Movanith only picks up video files. Rescan after adding some, or point it at a different
            folder.
          </p>
          <div class={styles.emptyButtons}>
            <Button variant="outline" size="sm" successDuration={0} onClick={() => rescanLibrary()}>
              Rescan
            </Button>
            <Button variant="outline" size="sm" onClick={() => goTo("/settings")}>
              Add a folder →
            </Button>
          </div>
        </div>
      );
    }
    const needle = pageStore.search().trim();
    if (needle !== "") {
      return (
        <div class={styles.empty}>
          <span class={styles.searchBox}>
            <SearchIcon size={22} />
          </span>
          <p class={styles.emptyLine}>Nothing matches “{needle}”.</p>
          <p class={styles.emptyHint}>Search looks at titles only. Try a shorter word.</p>
          <Button variant="outline" size="sm" onClick={() => pageStore.setSearch("")}>
            Clear search
          </Button>
        </div>
      );
    }
    return (
      <div class={styles.empty}>
        <p class={styles.emptyLine}>Nothing here with these filters on.</p>
        <p class={styles.emptyHint}>
          {total} {total === 1 ? "title is" : "titles are"} waiting behind them.
        </p>
        <Button variant="outline" size="sm" onClick={clearFilters}>
          {placeId() !== null ? "Show all folders" : "Show all titles"}
        </Button>
      </div>
    );
  };

  return (
    <div class={styles.view}>
      <ScanBanner />
      <div class={styles.toolbar}>
        <Select
          label="Show"
          hideLabel
          size="sm"
          options={showOptions()}
          value={pageStore.filter()}
          onValueChange={chooseShow}
        />
        <Menu>
          <MenuTrigger variant={placeId() === null ? "outline" : "secondary"} size="sm">
            {chosenPlace() ? folderLabel(chosenPlace()!) : "Folders"}
          </MenuTrigger>
          <MenuContent label="Filter by folder">
            <Show
              when={pageStore.places().length > 0}
              fallback={
                <MenuItem value="none" disabled>
                  No folders added
                </MenuItem>
              }
            >
              <MenuRadioGroup
                value={placeId() === null ? "all" : String(placeId())}
                onValueChange={(value) => setPlaceId(value === "all" ? null : Number(value))}
              >
                <MenuRadioItem value="all">All folders</MenuRadioItem>
                <For each={pageStore.places()}>
                  {(place) => (
                    <MenuRadioItem value={String(place.id)} tooltip={place.path}>
                      {folderLabel(place)}
                    </MenuRadioItem>
                  )}
                </For>
              </MenuRadioGroup>
              <MenuSeparator />
              <MenuItem value="add" onSelect={() => void addFromMenu().catch(() => undefined)}>
                Add folder…
              </MenuItem>
            </Show>
          </MenuContent>
        </Menu>
        <Show when={tags().length > 0}>
          <Menu>
            <MenuTrigger variant={tag() === null ? "outline" : "secondary"} size="sm">
              {tag() ?? "Tags"}
            </MenuTrigger>
            <MenuContent label="Filter by tag">
              <MenuRadioGroup
                value={tag() === null ? "\u0000all" : tag()!}
                onValueChange={(value) => setTag(value === "\u0000all" ? null : value)}
              >
                <MenuRadioItem value={"\u0000all"}>All tags</MenuRadioItem>
                <For each={tags()}>{(name) => <MenuRadioItem value={name}>{name}</MenuRadioItem>}</For>
              </MenuRadioGroup>
            </MenuContent>
          </Menu>
        </Show>
        <span class={styles.spacer} />
        <Menu placement="bottom-end" gutter={6}>
          <MenuTrigger variant="ghost" size="sm" aria-label={trigger().label}>
            {trigger().text}
          </MenuTrigger>
          <MenuContent label="Sort titles">
            <MenuRadioGroup value={sort()} onValueChange={chooseSort}>
              <For each={sortKeys}>
                {(key) => <MenuRadioItem value={key}>{sortLabels[key]}</MenuRadioItem>}
              </For>
            </MenuRadioGroup>
          </MenuContent>
        </Menu>
      </div>
      <Show when={visible().length > 0} fallback={emptyState()}>
        <div
          class={styles.grid}
          ref={(element) => {
            gridElement = element;
            watchGrid(element);
          }}
          style={blockHeight() > 0 ? { "--block-height": `${blockHeight()}px` } : undefined}
        >
          <For each={blocks()}>
            {(k) => {
              const end = blockEnd(k);
              const mine = createMemo(() => visible().slice(k * blockSize(), end()), undefined, {
                equals: sameItems,
              });
              return (
                <div
                  class={styles.block}
                  data-full={mine().length === blockSize() ? "" : undefined}
                  ref={(element) => covers.block(element, () => mine().map((movie) => movie.id))}
                >
                  <For each={mine()}>
                    {(movie) => {
                      const near = covers.near(movie.id);
                      return <TitleCard movie={movie} near={near} />;
                    }}
                  </For>
                </div>
              );
            }}
          </For>
        </div>
        <Show when={visible().length > shown()}>
          <LoadMore root={contentArea()} shown={shown()} drawing={drawing()} onReach={showMore} />
        </Show>
      </Show>
    </div>
  );
}
