// The page's core operations: boot, library changes, casting state, links and the event stream.
import { createSignal } from "solid-js";

import {
  estimatePosition,
  finiteOrNull,
  isObject,
  positionMoves,
  readCastState,
  screenName,
  type CastState,
  type Movie,
  type RefreshSummary,
} from "../shared";
import { createListUpdater } from "../shared/listUpdater";
import { isDesktopWindow, listen } from "./bridge";
import { failureText } from "./commands";
import { dataLayer } from "./dataLayer";
import { eventStreamUrl } from "./links";
import { pageStore } from "./store";
import type { CastError, ScanProgress } from "./types";

export { goTo } from "./route";
export { buildPhoneLink, linkOrigin } from "./links";
export { toggleTheme } from "./pageTheme";

// ---- Texts

/** A failure as one short line: blanks collapsed, at most 160 characters. */
export function shortReason(error: unknown): string {
  const text = failureText(error).replace(/\s+/g, " ").trim();
  if (text === "") return "The reason is unknown.";
  const characters = Array.from(text);
  return characters.length > 160 ? `${characters.slice(0, 159).join("")}…` : text;
}

/** What the page says about a failed cast; null where the picker shows its own help. */
export function castErrorText(failure: unknown, deviceName?: string | null): string | null {
  const screen = deviceName ? screenName(deviceName) : "That screen";
  const kind = isObject(failure) ? failure.kind : undefined;
  switch (kind) {
    case "pairingRequired":
      return null;
    case "deviceNotFound":
      return `${screen} isn't answering. It may be asleep — try turning it on, or pick another screen.`;
    case "serverNotRunning":
      return "Movanith's local server isn't running. Restart Movanith.";
    case "movieNotFound":
      return "That video is no longer in your library. Refresh your library, then try again.";
    case "unsupported":
      return `${screen} can't play this file. Try watching it on your phone.`;
    default:
      return `Something went wrong talking to ${screen}. Try again, or pick another screen.`;
  }
}

// ---- Cast state and its clock

const clock = {
  state: null as CastState | null,
  arrival: 0,
  timer: undefined as ReturnType<typeof setInterval> | undefined,
};

// The cast bar holds the position at the title's length itself.
function tick() {
  pageStore.setCastPosition(estimatePosition(clock.state, 0, clock.arrival, Date.now()));
}

/** Restarts the position clock from a new state; it ticks only while playing above 0. */
export function castClock(state: CastState | null): void {
  clock.state = state;
  clock.arrival = Date.now();
  tick();
  const ticking = positionMoves(state);
  if (ticking && clock.timer === undefined) {
    clock.timer = setInterval(tick, 1000);
  } else if (!ticking && clock.timer !== undefined) {
    clearInterval(clock.timer);
    clock.timer = undefined;
  }
}

export function applyCastState(value: unknown): void {
  const state = readCastState(value);
  pageStore.setCastState(state);
  castClock(state);
  pageStore.setCastError(state?.streamError ?? null);
}

export function showCastError(failure: unknown, deviceName?: string | null): void {
  pageStore.setCastError(castErrorText(failure, deviceName));
}

// ---- Movie list

export const movieList = createListUpdater<Movie>({
  getCurrent: () => pageStore.movies(),
  setCurrent: (list) => pageStore.setMovies(list),
  fetchOne: (id) => dataLayer.queryMovie(id),
  reloadAll: () => dataLayer.queryMovies(),
});

export function reloadMovies(): Promise<Movie[]> {
  return movieList.reload();
}

function readSummary(value: unknown): RefreshSummary | null {
  if (!isObject(value)) return null;
  const ids = (list: unknown) =>
    Array.isArray(list) ? list.filter((id): id is number => Number.isSafeInteger(id)) : [];
  return { added: ids(value.added), removed: ids(value.removed), updated: ids(value.updated) };
}

// ---- Scan progress of refreshes started here

function readProgress(value: unknown): ScanProgress | null {
  if (!isObject(value) || typeof value.path !== "string") return null;
  return { path: value.path, found: finiteOrNull(value.found) ?? 0 };
}

let scanRegistration: Promise<() => void> | null = null;
let capturing = false;

export const scanListener = {
  ensureListening(): Promise<() => void> {
    scanRegistration ??= listen("library:scan-progress", (event) => {
      if (!capturing) return;
      const progress = readProgress(event.payload);
      if (progress) pageStore.setScan(progress);
    }).catch((failure: unknown) => {
      scanRegistration = null;
      throw failure;
    });
    return scanRegistration;
  },
  async run<T>(action: () => Promise<T>): Promise<T> {
    await scanListener.ensureListening();
    capturing = true;
    try {
      return await action();
    } finally {
      capturing = false;
      pageStore.setScan(null);
    }
  },
};

export async function rescanLibrary(): Promise<void> {
  if (!isDesktopWindow()) {
    const places = pageStore.places();
    const path = places.length > 1 ? "all media folders" : (places[0]?.path ?? "all media folders");
    pageStore.setScan({ path, found: 0 });
    try {
      await reloadMovies();
    } finally {
      pageStore.setScan(null);
    }
    return;
  }
  await scanListener.run(() => dataLayer.refreshLibrary());
}

export async function addFolder(path: string, name: string | null): Promise<void> {
  await dataLayer.addPlace(path, name);
  pageStore.setPlaces(await dataLayer.listPlaces());
  await rescanLibrary();
}

export async function removeFolder(id: number): Promise<void> {
  await dataLayer.removePlace(id);
  pageStore.setPlaces(await dataLayer.listPlaces());
  await reloadMovies();
}

// ---- Receivers

export async function discoverScreens(): Promise<void> {
  pageStore.setDevices(await dataLayer.discoverDevices());
}

export async function selectScreen(deviceId: string): Promise<void> {
  try {
    applyCastState(await dataLayer.selectDevice(deviceId));
  } catch (failure) {
    const device = pageStore.devices().find((entry) => entry.id === deviceId);
    showCastError(failure as CastError, device?.name);
    throw failure;
  }
}

// ---- Links: the phone link and the server-local link with its event stream

const [serverLocalLink, setServerLocalLinkValue] = createSignal<string | null>(null);
export { serverLocalLink };

function setServerLocalLink(link: string | null): void {
  setServerLocalLinkValue(link);
  // The stream follows the link whenever it holds a value.
  if (link !== null && isDesktopWindow()) connectEventStream(link);
}

const poll = { timer: undefined as ReturnType<typeof setInterval> | undefined, rounds: 0 };

const bothLinksKnown = () => pageStore.serverUrl() !== null && serverLocalLink() !== null;

function stopPolling() {
  if (poll.timer !== undefined) clearInterval(poll.timer);
  poll.timer = undefined;
}

/** Asks once a second for the links still missing, at most 30 times. */
export function pollLinks(): void {
  if (poll.timer !== undefined || bothLinksKnown()) return;
  poll.rounds = 0;
  poll.timer = setInterval(() => {
    poll.rounds += 1;
    if (poll.rounds > 30) {
      stopPolling();
      return;
    }
    const settle = () => {
      if (bothLinksKnown()) stopPolling();
    };
    if (pageStore.serverUrl() === null) {
      dataLayer.serverUrl().then(
        (link) => {
          if (link !== null && pageStore.serverUrl() === null) pageStore.setServerUrl(link);
          settle();
        },
        () => undefined,
      );
    }
    if (serverLocalLink() === null) {
      dataLayer.serverLocalUrl().then(
        (link) => {
          if (link !== null && serverLocalLink() === null) setServerLocalLink(link);
          settle();
        },
        () => undefined,
      );
    }
  }, 1000);
}

const stream = {
  source: null as EventSource | null,
  url: null as string | null,
  link: null as string | null,
  openedAt: 0,
};

// An EventSource reconnects by itself after a short drop; the page steps in only when the
// stream closed or has been failing for 5 s, and never reopens sooner than 5 s after the
// last opening (a server that refuses the stream would otherwise be asked in a tight loop).
const quietMs = 5000;

function onStreamMessage(event: MessageEvent) {
  let data: unknown;
  try {
    data = JSON.parse(String(event.data));
  } catch {
    return;
  }
  if (!isObject(data) || data.type !== "cast") return;
  applyCastState(data);
  if (data.resync === true) reloadMovies().catch(() => undefined);
}

let reopenTimer: ReturnType<typeof setTimeout> | undefined;

function onStreamError(source: EventSource) {
  if (source !== stream.source) return;
  const closed = source.readyState === EventSource.CLOSED;
  const since = Date.now() - stream.openedAt;
  if (!closed && since < quietMs) return;
  const link = stream.link;
  source.close();
  stream.source = null;
  stream.url = null;
  stream.link = null;
  const reconnect = () => {
    stream.openedAt = Date.now();
    dataLayer.serverLocalUrl().then(
      (answer) => {
        if (answer === null) {
          setServerLocalLinkValue(null);
        } else if (answer === link) {
          connectEventStream(answer);
        } else {
          setServerLocalLink(answer);
        }
      },
      () => undefined,
    );
  };
  if (since >= quietMs) reconnect();
  else {
    clearTimeout(reopenTimer);
    reopenTimer = setTimeout(reconnect, quietMs - since);
  }
}

export function connectEventStream(link: string): void {
  const url = eventStreamUrl(link);
  if (url === null) return;
  if (stream.source !== null && stream.url === url) return;
  stream.source?.close();
  const source = new EventSource(url);
  stream.source = source;
  stream.url = url;
  stream.link = link;
  stream.openedAt = Date.now();
  source.onmessage = onStreamMessage;
  source.onerror = () => onStreamError(source);
}

// ---- Boot

let refreshListenerRegistered = false;
// Summaries that arrived while the boot's list was on its way: applied once it is stored, which
// would otherwise replace what they brought (a cover rendered meanwhile).
let heldSummaries: Array<RefreshSummary | null> | null = null;

// Registered before the list is asked for, so that a change announced while it is on its way
// (the cover backfill runs at start) is not lost until the next change.
async function listenForRefreshes(): Promise<void> {
  if (refreshListenerRegistered || !isDesktopWindow()) return;
  refreshListenerRegistered = true;
  // A refused registration is not retried while the page lives.
  await listen("library:refresh", (event) => {
    const summary = readSummary(event.payload);
    if (heldSummaries) heldSummaries.push(summary);
    else movieList.applySummary(summary).catch(() => undefined);
  }).catch(() => undefined);
}

function releaseHeldSummaries(): void {
  const held = heldSummaries ?? [];
  heldSummaries = null;
  for (const summary of held) movieList.applySummary(summary).catch(() => undefined);
}

export async function bootPage(): Promise<void> {
  try {
    pageStore.setInitError(null);
    heldSummaries ??= [];
    await listenForRefreshes();
    const [places, movies, phoneLink, localLink, castState] = await Promise.allSettled([
      dataLayer.listPlaces(),
      dataLayer.queryMovies(),
      dataLayer.serverUrl(),
      dataLayer.serverLocalUrl(),
      dataLayer.castState(),
    ]);
    if (places.status === "fulfilled") pageStore.setPlaces(places.value);
    if (movies.status === "fulfilled") pageStore.setMovies(movies.value);
    if (phoneLink.status === "fulfilled" && phoneLink.value !== null) {
      pageStore.setServerUrl(phoneLink.value);
    }
    if (localLink.status === "fulfilled" && localLink.value !== null) {
      setServerLocalLink(localLink.value);
    }
    if (castState.status === "fulfilled") applyCastState(castState.value);
    const failed = [places, movies].find((result) => result.status === "rejected");
    if (failed && failed.status === "rejected") pageStore.setInitError(shortReason(failed.reason));
    pollLinks();
    if (isDesktopWindow()) scanListener.ensureListening().catch(() => undefined);
  } catch (failure) {
    pageStore.setInitError(shortReason(failure));
  } finally {
    releaseHeldSummaries();
    pageStore.setReady(true);
  }
}

export function retryBoot(): Promise<void> {
  pageStore.setInitError(null);
  pageStore.setReady(false);
  return bootPage();
}
