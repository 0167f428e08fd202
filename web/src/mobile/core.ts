// The phone page's core: the phone link, routes and history, pairing, start-up and reconnection,
// the refresh of the movie list and the server's event stream. Everything here lives as long as
// the loaded page; nothing is written to storage.
import { createSignal } from "solid-js";

import { isObject, readCastState } from "../shared";
import { phoneApi } from "./api";
import type { EarlyPairing, FirstReplies } from "./early";
import { startPairing, takeCapabilityFromAddress, type PairingCheck } from "./pairing";
import { isPageState, parsePhoneRoute, type PageState, type PhoneRoute } from "./routes";
import { phoneStore, resetPhoneStore, storeWriters } from "./store";

// An event-stream error within this time of the last manual reconnection is left to the
// browser's own retry; a later one (or the first) closes and reopens the stream.
const manualReconnectGapMs = 5000;
const reopenDelayMs = 1000;

interface Refresh {
  text: string;
  done: Promise<void>;
}

interface PageLife {
  capability: string | null;
  access: PairingCheck | null;
  /** The check of a phone link opened in the loaded page, until it has answered. */
  linkCheck: Promise<void> | null;
  /** Hands over the replies the page asked for as it loaded, once. */
  firstReplies: (() => FirstReplies | null) | null;
  stream: EventSource | null;
  lastManualReconnect: number;
  refresh: Refresh | null;
  rerun: boolean;
  sequence: number;
  library: LibraryMemory;
}

/** The library's shown count and scroll position, kept while the page lives. */
export interface LibraryMemory {
  count: number;
  scroll: number;
}

const freshLife = (): PageLife => ({
  capability: null,
  access: null,
  linkCheck: null,
  firstReplies: null,
  stream: null,
  lastManualReconnect: 0,
  refresh: null,
  rerun: false,
  sequence: 0,
  library: { count: 60, scroll: 0 },
});

let life = freshLife();
const [route, setRoute] = createSignal<PhoneRoute>({ name: "library" });

/** The current route record. */
export { route };

/** Forgets every page-lived value and closes the stream, as a new page load starts afresh. */
export function resetPhonePage(): void {
  life.stream?.close();
  life = freshLife();
  resetPhoneStore();
  setRoute(parsePhoneRoute(typeof location === "undefined" ? "" : location.hash));
}

export function libraryMemory(): LibraryMemory {
  return life.library;
}

export function heldCapability(): string | null {
  return life.capability;
}

/**
 * Takes the capability out of the address when the hash changes to a phone link (the early script
 * took the one the page loaded with); an invalid link stays. True when one was taken.
 */
export function takeLinkCapability(): boolean {
  const capability = takeCapabilityFromAddress();
  if (capability === null) return false;
  life.capability = capability;
  return true;
}

function currentState(): PageState {
  return isPageState(history.state) ? history.state : { movanith: true, depth: 0 };
}

/** Marks a foreign entry as the page's first and follows every later change of the address. */
export function startRouting(): void {
  if (!isPageState(history.state)) history.replaceState({ movanith: true, depth: 0 }, "");
  const show = () => setRoute(parsePhoneRoute(location.hash));
  // A phone link opened in the tab already showing the page changes only the hash, and its
  // capability is the one that pairs after the server restarted: access is checked again with
  // it. Its route shows once the check has answered, as at load: a view opened before would ask
  // for its data without the cookie.
  const follow = () => {
    if (takeLinkCapability()) {
      const owner = life;
      const check: Promise<void> = retryConnection()
        .catch(() => undefined)
        .then(() => {
          if (owner.linkCheck === check) owner.linkCheck = null;
        });
      owner.linkCheck = check;
    }
    if (life.linkCheck) void life.linkCheck.then(show);
    else show();
  };
  show();
  window.addEventListener("popstate", follow);
  window.addEventListener("hashchange", follow);
}

export function navigate(path: string, options: { replace?: boolean } = {}): void {
  const hash = `#${path}`;
  if (location.hash === hash) return;
  const state = currentState();
  if (options.replace) history.replaceState(state, "", hash);
  else history.pushState({ movanith: true, depth: state.depth + 1 }, "", hash);
  setRoute(parsePhoneRoute(location.hash));
  window.scrollTo(0, 0);
}

/** Back within the page's own entries; never out of the page. */
export function goBack(fallback: string): void {
  const state = history.state;
  if (isPageState(state) && state.depth > 0) history.back();
  else navigate(fallback, { replace: true });
}

// --- pairing -------------------------------------------------------------------------------

function checkAccess(): PairingCheck {
  return startPairing(life.capability, (capability) => {
    if (life.capability === capability) life.capability = null;
  });
}

/** One check at a time: later callers share the first one's answer until `resetAccess`. */
export function ensureAccess(): Promise<boolean> {
  life.access ??= checkAccess();
  return life.access.done;
}

export function resetAccess(): void {
  life.access = null;
}

/** Takes over the check the page started as it loaded, with the capability it took. */
export function adoptEarlyPairing(early: EarlyPairing | null): void {
  if (!early) return;
  life.capability = early.held();
  life.access = early.check;
  life.firstReplies = early.takeFirstReplies;
  early.handOver((capability) => {
    if (life.capability === capability) life.capability = null;
  });
}

// --- start-up, retry and the connection state ----------------------------------------------

export function markOnline(): void {
  storeWriters.setOffline(false);
}

export function markOffline(): void {
  storeWriters.setOffline(true);
}

export async function loadDevices(): Promise<void> {
  storeWriters.setDevices(await phoneApi.discoverDevices().catch(() => []));
}

export async function loadLibrary(): Promise<void> {
  const access = ensureAccess();
  // The list and the cast state need only the access cookie: they are asked for beside the
  // probe, and used once it has answered. The cast state is dropped when the list fails.
  const asked = life.access!.cookie.then((ready) => {
    if (!ready) return null;
    // Asked for already when the page started them as it loaded, and not yet taken.
    const first = life.firstReplies?.() ?? null;
    const list = phoneApi.queryMovies("", first?.list);
    // Its failure is read only once the probe has answered, which can come after it: handled
    // from the start, so that a refused list is not an unhandled rejection meanwhile.
    list.catch(() => undefined);
    return { list, castState: phoneApi.castState(first?.castState).catch(() => null) };
  });
  if (!(await access)) {
    markOffline();
    return;
  }
  const early = await asked;
  let movies;
  const list = early?.list ?? phoneApi.queryMovies("");
  const castState = early?.castState ?? phoneApi.castState().catch(() => null);
  try {
    movies = await list;
  } catch {
    markOffline();
    return;
  }
  markOnline();
  const state = await castState;
  storeWriters.setMovies(movies);
  phoneStore.setCastState(state);
  if (state?.deviceId) void loadDevices();
  openEventStream();
}

export async function startPhonePage(): Promise<void> {
  try {
    await loadLibrary();
  } finally {
    storeWriters.setReady(true);
  }
}

export async function retryConnection(): Promise<void> {
  resetAccess();
  await loadLibrary();
  if (phoneStore.offline()) throw new Error("Movanith is still offline");
}

// --- the movie list ------------------------------------------------------------------------

/** Reloads the list for the current search; calls for an unchanged text fold into one rerun. */
export function refreshMovies(): Promise<void> {
  const running = life.refresh;
  if (running && running.text === phoneStore.search()) {
    life.rerun = true;
    return running.done;
  }
  const owner = life;
  const refresh: Refresh = { text: phoneStore.search(), done: Promise.resolve() };
  owner.refresh = refresh;
  refresh.done = (async () => {
    try {
      do {
        owner.rerun = false;
        refresh.text = phoneStore.search();
        const round = ++owner.sequence;
        let movies;
        try {
          movies = await phoneApi.queryMovies(refresh.text);
        } catch {
          if (owner === life) markOffline();
          return;
        }
        // A page life that was reset meanwhile gets nothing from this one.
        if (owner !== life) return;
        markOnline();
        if (owner.sequence !== round) return;
        storeWriters.setMovies(movies);
      } while (owner.rerun);
    } finally {
      if (owner.refresh === refresh) owner.refresh = null;
    }
  })();
  return refresh.done;
}

// --- the event stream ----------------------------------------------------------------------

function onStreamMessage(event: MessageEvent): void {
  markOnline();
  let data: unknown;
  try {
    data = JSON.parse(String(event.data));
  } catch {
    return;
  }
  if (!isObject(data)) return;
  if (data.type === "refresh") void refreshMovies();
  else if (data.type === "cast") phoneStore.setCastState(readCastState(data));
}

export function openEventStream(): void {
  if (life.stream) return;
  const owner = life;
  const source = new EventSource("/api/sse");
  owner.stream = source;
  source.addEventListener("open", markOnline);
  source.addEventListener("message", onStreamMessage);
  source.addEventListener("error", () => {
    if (owner !== life) return;
    markOffline();
    const now = Date.now();
    if (source.readyState !== EventSource.CLOSED && now - owner.lastManualReconnect < manualReconnectGapMs) return;
    owner.lastManualReconnect = now;
    source.close();
    if (owner.stream === source) owner.stream = null;
    setTimeout(() => {
      if (owner !== life) return;
      openEventStream();
      void resyncAfterReconnect();
    }, reopenDelayMs);
  });
}

export async function resyncAfterReconnect(): Promise<void> {
  try {
    phoneStore.setCastState(await phoneApi.castState());
  } catch {
    // The state stays as it was.
  }
  await refreshMovies();
}
