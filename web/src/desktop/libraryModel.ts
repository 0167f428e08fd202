// The library view's pure parts: names, keys and the visible list.
import { sortTitles, type Movie, type PlaceRow } from "../shared";
import type { ShowFilter } from "./store";

export type SortKey = "recent" | "title" | "year" | "runtime";

export const sortLabels: Record<SortKey, string> = {
  recent: "By date added",
  title: "By title",
  year: "By year",
  runtime: "By runtime",
};

/** The title as shown: trimmed, or the relative path when it is empty or absent. */
export function displayTitle(movie: Movie): string {
  const title = movie.title?.trim() ?? "";
  return title === "" ? movie.relativePath : title;
}

/** The text searched and sorted by title: the title as it is, the path only without one. */
export function searchKey(movie: Movie): string {
  return movie.title ?? movie.relativePath;
}

/** The last non-empty component of a path, with "/" or "\" between components. */
export function lastComponent(path: string): string {
  const parts = path.split(/[\\/]/).filter((part) => part !== "");
  return parts.at(-1) ?? "";
}

export function folderLabel(place: PlaceRow): string {
  return place.name || lastComponent(place.path);
}

export function hasEpisodes(movie: Movie): boolean {
  return movie.childrenJson != null && movie.childrenJson !== "";
}

/** The number of episode files, or 0 when `childrenJson` is not a list. */
export function episodeCount(movie: Movie): number {
  if (movie.childrenJson == null) return 0;
  try {
    const parsed: unknown = JSON.parse(movie.childrenJson);
    return Array.isArray(parsed) ? parsed.length : 0;
  } catch {
    return 0;
  }
}

export interface VisibleListOptions {
  search: string;
  placeId: number | null;
  tag: string | null;
  show: ShowFilter;
  sort: SortKey;
}

export function visibleList(movies: readonly Movie[], options: VisibleListOptions): Movie[] {
  const needle = options.search.trim().toLowerCase();
  let list = movies.filter(
    (movie) =>
      (needle === "" || searchKey(movie).toLowerCase().includes(needle)) &&
      (options.placeId === null || movie.placeId === options.placeId) &&
      (options.tag === null || (movie.tags ?? []).includes(options.tag)) &&
      (options.show !== "series" || hasEpisodes(movie)),
  );
  list = sortTitles(list, options.sort);
  return list;
}

/** Every distinct tag of the library, in the user's alphabetical order. */
export function libraryTags(movies: readonly Movie[]): string[] {
  const tags = new Set<string>();
  for (const movie of movies) for (const tag of movie.tags ?? []) tags.add(tag);
  const collator = new Intl.Collator(undefined, { sensitivity: "base" });
  return [...tags].sort(collator.compare);
}
