// The library: toolbar, poster grid with paging, scan banner and the empty states.
import { createEffect, createMemo, createSignal, For, on, onCleanup, onMount, Show, type JSX } from "solid-js";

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
function LoadMore(props: { root: HTMLElement | undefined; shown: number; onReach: () => void }) {
  let block!: HTMLDivElement;
  let observer: IntersectionObserver | undefined;
  onMount(() => {
    if (typeof IntersectionObserver !== "function") return;
    observer = new IntersectionObserver(
      (entries) => {
        if (entries.some((entry) => entry.isIntersecting)) props.onReach();
      },
      { root: props.root ?? null, rootMargin: "600px" },
    );
    observer.observe(block);
  });
  // After a page was added the block may still be in reach: observing it afresh reports it again.
  createEffect(
    on(
      () => props.shown,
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
  const cards = createMemo(() => visible().slice(0, shown()));
  // Until the grid was measured the blocks hold a page each.
  const [columns, setColumns] = createSignal(kept.columns);
  const [blockHeight, setBlockHeight] = createSignal(kept.blockHeight);
  const blockSize = () => (columns() > 0 ? columns() * blockRows : pageStep);
  const blocks = createMemo(() => Array.from({ length: Math.ceil(cards().length / blockSize()) }, (_, k) => k));
  const blockCards = (k: number) => cards().slice(k * blockSize(), (k + 1) * blockSize());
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
          ref={watchGrid}
          style={blockHeight() > 0 ? { "--block-height": `${blockHeight()}px` } : undefined}
        >
          <For each={blocks()}>
            {(k) => (
              <div class={styles.block}>
                <For each={blockCards(k)}>{(movie) => <TitleCard movie={movie} />}</For>
              </div>
            )}
          </For>
        </div>
        <Show when={visible().length > shown()}>
          <LoadMore root={contentArea()} shown={shown()} onReach={showMore} />
        </Show>
      </Show>
    </div>
  );
}
