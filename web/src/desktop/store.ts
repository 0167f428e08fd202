// The desktop page's one store of shared reactive values. Views read the accessors; the core
// operations (core.ts) and the views named beside each setter write them.
import { createSignal } from "solid-js";
import { createStore, reconcile } from "solid-js/store";

import type { CastDevice, CastState, Movie, PlaceRow } from "../shared";
import type { ScanProgress } from "./types";

export type ShowFilter = "all" | "recent" | "series";

const [places, setPlaces] = createSignal<PlaceRow[]>([]);
// Keyed by id: an entry whose id remains keeps its identity, so its card is updated in place.
const [movieBox, setMovieBox] = createStore<{ list: Movie[] }>({ list: [] });
const [search, setSearch] = createSignal("");
const [filter, setFilter] = createSignal<ShowFilter>("all");
const [scan, setScan] = createSignal<ScanProgress | null>(null);
const [devices, setDevices] = createSignal<CastDevice[]>([]);
const [castState, setCastState] = createSignal<CastState | null>(null);
const [castPosition, setCastPosition] = createSignal(0);
const [castError, setCastError] = createSignal<string | null>(null);
const [serverUrl, setServerUrl] = createSignal<string | null>(null);
const [castOpen, setCastOpenValue] = createSignal(false);
const [pendingCast, setPendingCast] = createSignal<number | null>(null);
const [qrOpen, setQrOpenValue] = createSignal(false);
const [qrRoute, setQrRoute] = createSignal<string | null>(null);
const [ready, setReady] = createSignal(false);
const [initError, setInitError] = createSignal<string | null>(null);

export const pageStore = {
  places,
  setPlaces,
  movies: () => movieBox.list,
  setMovies: (list: Movie[]) => setMovieBox("list", reconcile(list, { key: "id" })),
  search,
  setSearch,
  filter,
  setFilter,
  scan,
  setScan,
  devices,
  setDevices,
  castState,
  setCastState,
  castPosition,
  setCastPosition,
  castError,
  setCastError,
  clearCastError: () => setCastError(null),
  serverUrl,
  setServerUrl,
  castOpen,
  /** Closing the picker also drops its error and the title waiting for a receiver. */
  setCastOpen: (open: boolean) => {
    setCastOpenValue(open);
    if (!open) {
      setCastError(null);
      setPendingCast(null);
    }
  },
  pendingCast,
  setPendingCast,
  qrOpen,
  qrRoute,
  /** The route is kept only when opening. */
  setQrOpen: (open: boolean, route: string | null = null) => {
    setQrRoute(open ? route : null);
    setQrOpenValue(open);
  },
  ready,
  setReady,
  initError,
  setInitError,
};
