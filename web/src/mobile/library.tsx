// The library: the header, the Show bar and a grid of the titles, paged locally; the offline
// panel in their place while the server cannot be reached.
import { createMemo, createSignal, Index, Match, onCleanup, onMount, Show, Switch, type JSX } from "solid-js";

import { Button } from "../kit/button";
import { SegmentedControl } from "../kit/segmented";
import { firstN, formatRuntime, nextPageLimit, type Movie } from "../shared";
import { libraryMemory, navigate, refreshMovies } from "./core";
import { PhoneHeader } from "./header";
import styles from "./library.module.css";
import { OfflinePanel } from "./offline";
import { phoneStore, type LibraryFilter } from "./store";

export const pageStep = 60;

const showOptions = [
  { value: "all", label: "All" },
  { value: "recent", label: "Recently added" },
  { value: "series", label: "Series" },
];

export const displayTitle = (movie: Movie): string => movie.title ?? movie.relativePath;
export const isSeries = (movie: Movie): boolean => movie.childrenJson != null && movie.childrenJson !== "";

/** The number of entries of the episode list, or null when there is none or it does not parse. */
export function episodeCount(movie: Movie): number | null {
  if (!isSeries(movie)) return null;
  try {
    const list: unknown = JSON.parse(movie.childrenJson!);
    return Array.isArray(list) ? list.length : null;
  } catch {
    return null;
  }
}

export function filterMovies(movies: readonly Movie[], filter: LibraryFilter): Movie[] {
  if (filter === "series") return movies.filter(isSeries);
  // A stable sort: titles added at the same moment keep the server's order.
  if (filter === "recent") return [...movies].sort((a, b) => b.addedAt - a.addedAt);
  return [...movies];
}

function Card(props: { movie: Movie }): JSX.Element {
  const count = () => episodeCount(props.movie);
  return (
    <button type="button" class={styles.card} onClick={() => navigate(`/movie/${props.movie.id}`)}>
      <span class={styles.art} aria-hidden="true">
        <Show when={props.movie.cover}>
          {(cover) => (
            <img
              class={styles.cover}
              src={cover()}
              width={400}
              height={600}
              sizes="calc(50vw - 25px)"
              loading="lazy"
              decoding="async"
              alt=""
            />
          )}
        </Show>
        <span class={styles.scrim} />
        <span class={styles.artTitle}>{displayTitle(props.movie)}</span>
        <Show when={(count() ?? 0) > 0}>
          <span class={styles.badge}>{count()} eps</span>
        </Show>
      </span>
      <span class={styles.name}>{displayTitle(props.movie)}</span>
      <span class={styles.meta}>{isSeries(props.movie) ? "S1 · SERIES" : formatRuntime(props.movie.duration)}</span>
    </button>
  );
}

function EmptyLibrary(): JSX.Element {
  const trimmed = () => phoneStore.search().trim();
  return (
    <div class={styles.empty}>
      <Switch
        fallback={
          <>
            <p class={styles.emptyHeading}>No titles in Movanith.</p>
            <p class={styles.emptyLine}>Add a folder on your computer.</p>
          </>
        }
      >
        <Match when={trimmed() !== ""}>
          <p class={styles.emptyHeading}>No matches for “{trimmed()}”.</p>
          <p class={styles.emptyLine}>Try a word from the title or the file name.</p>
          <Button
            variant="outline"
            class={styles.emptyButton}
            onClick={() => {
              phoneStore.setSearch("");
              void refreshMovies();
            }}
          >
            Clear search
          </Button>
        </Match>
        <Match when={phoneStore.movies().length > 0}>
          <p class={styles.emptyHeading}>No series yet.</p>
          <p class={styles.emptyLine}>A folder of numbered episodes becomes a series automatically.</p>
          <Button variant="outline" class={styles.emptyButton} onClick={() => phoneStore.setFilter("all")}>
            Show everything
          </Button>
        </Match>
      </Switch>
    </div>
  );
}

export function PhoneLibraryView(): JSX.Element {
  const memory = libraryMemory();
  const [shown, setShown] = createSignal(memory.count);
  const filtered = createMemo(() => filterMovies(phoneStore.movies(), phoneStore.filter()));
  const grow = () => setShown((count) => nextPageLimit(count, filtered().length, pageStep));

  let observer: IntersectionObserver | undefined;
  const watchMore = (holder: HTMLElement) => {
    if (typeof IntersectionObserver === "undefined") return;
    observer?.disconnect();
    observer = new IntersectionObserver(
      (entries) => {
        if (entries.some((entry) => entry.isIntersecting) && filtered().length > shown()) grow();
      },
      { rootMargin: "600px" },
    );
    observer.observe(holder);
  };

  let frame: number | undefined;
  onMount(() => {
    frame = requestAnimationFrame(() => {
      frame = undefined;
      if (window.scrollY !== memory.scroll) window.scrollTo(0, memory.scroll);
    });
  });
  onCleanup(() => {
    observer?.disconnect();
    if (frame !== undefined) cancelAnimationFrame(frame);
    memory.scroll = window.scrollY;
    memory.count = shown();
  });

  return (
    <>
      <PhoneHeader />
      <Show when={!phoneStore.offline()} fallback={<OfflinePanel />}>
        <div class={styles.showBar}>
          <SegmentedControl
            label="Show"
            size="sm"
            options={showOptions}
            value={phoneStore.filter()}
            onValueChange={(value) => phoneStore.setFilter(value as LibraryFilter)}
          />
        </div>
        <Show when={filtered().length > 0} fallback={<EmptyLibrary />}>
          <ul class={styles.grid} aria-label="Titles">
            {/* By position: a reloaded list (new records, same titles) keeps its cards' elements. */}
            <Index each={firstN(filtered(), shown())}>
              {(movie) => (
                <li class={styles.cell}>
                  <Card movie={movie()} />
                </li>
              )}
            </Index>
          </ul>
          <Show when={filtered().length > shown()}>
            <div class={styles.more} ref={watchMore}>
              <Button variant="ghost" size="sm" onClick={grow}>
                Show more titles
              </Button>
            </div>
          </Show>
        </Show>
      </Show>
    </>
  );
}
