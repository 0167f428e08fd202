// Sorting and paging of the title lists.
import type { Movie } from "./types";

export type SortOrder = "recent" | "year" | "runtime" | "title";

const descending = (key: (movie: Movie) => number) => (a: Movie, b: Movie) => key(b) - key(a);

/** A sorted copy; equal keys keep their input order. Unknown orders sort by title. */
export function sortTitles(movies: readonly Movie[], order: string): Movie[] {
  const copy = [...movies];
  switch (order) {
    case "recent":
      return copy.sort(descending((movie) => movie.addedAt));
    case "year":
      return copy.sort(descending((movie) => movie.year ?? 0));
    case "runtime":
      return copy.sort(descending((movie) => movie.duration ?? 0));
    default: {
      const collator = new Intl.Collator(undefined, { sensitivity: "base" });
      const name = (movie: Movie) => movie.title ?? movie.relativePath;
      return copy.sort((a, b) => collator.compare(name(a), name(b)));
    }
  }
}

export function firstN<T>(list: readonly T[], n: number): T[] {
  return n > 0 ? list.slice(0, n) : [];
}

/** One more step, up to the list's length, never below one step. */
export function nextPageLimit(current: number, total: number, step: number): number {
  return Math.min(current + step, Math.max(step, total));
}
