// The phone page's one store of shared reactive values. Views read every value; they write only
// through the setters exported here, the connection code through `storeWriters`.
import { createSignal } from "solid-js";

import type { CastDevice, CastState, Movie } from "../shared";

export type LibraryFilter = "all" | "recent" | "series";

export interface PendingCast {
  movieId: number;
  episode: number;
}

const [movies, setMovies] = createSignal<Movie[]>([]);
const [search, setSearch] = createSignal("");
const [filter, setFilter] = createSignal<LibraryFilter>("all");
const [devices, setDevices] = createSignal<CastDevice[]>([]);
const [castState, setCastState] = createSignal<CastState | null>(null);
const [pendingCast, setPendingCast] = createSignal<PendingCast | null>(null);
const [ready, setReady] = createSignal(false);
const [offline, setOffline] = createSignal(false);

export const phoneStore = {
  movies,
  search,
  setSearch,
  filter,
  setFilter,
  devices,
  castState,
  setCastState,
  pendingCast,
  setPendingCast,
  ready,
  offline,
};

export const storeWriters = { setMovies, setDevices, setReady, setOffline };

/** Every value back to its initial one, as a fresh page load has it. */
export function resetPhoneStore(): void {
  setMovies([]);
  setSearch("");
  setFilter("all");
  setDevices([]);
  setCastState(null);
  setPendingCast(null);
  setReady(false);
  setOffline(false);
}
