// The views' only road to the core: in the desktop window each operation calls its command and
// unwraps the answer (a failing library command throws an Error with the core's text, a failing
// cast command throws the cast failure itself); in a browser it answers from the sample library.
import { isObject, type CastDevice, type CastState, type Movie, type PlaceRow, type Playability } from "../shared";
import { assetUrl, invoke, isDesktopWindow } from "./bridge";
import { commandApi, type CastResult, type CommandResult } from "./commands";
import { sampleLibrary } from "./sampleMode";

function unwrap<T>(result: CommandResult<T>): T {
  if (result.status === "error") throw new Error(result.error);
  return result.data;
}

function unwrapCast<T>(result: CastResult<T>): T {
  if (result.status === "error") throw result.error;
  return result.data;
}

// Answers of the wrong shape count as nothing, so a view never meets a record it cannot read.
const isMovie = (value: unknown): value is Movie =>
  isObject(value) &&
  Number.isSafeInteger(value.id) &&
  typeof value.relativePath === "string" &&
  (value.title == null || typeof value.title === "string");

const isPlace = (value: unknown): value is PlaceRow =>
  isObject(value) && Number.isSafeInteger(value.id) && typeof value.path === "string";

const isDevice = (value: unknown): value is CastDevice =>
  isObject(value) && typeof value.id === "string" && typeof value.name === "string";

const listOf = <T>(value: unknown, check: (entry: unknown) => entry is T): T[] =>
  Array.isArray(value) ? value.filter(check) : [];

const textOrNull = (value: unknown): string | null =>
  typeof value === "string" && value !== "" ? value : null;

function withCover(movie: Movie): Movie {
  if (typeof movie.cover !== "string" || movie.cover === "") return { ...movie, cover: null };
  try {
    return { ...movie, cover: assetUrl(movie.cover) };
  } catch {
    return { ...movie, cover: null };
  }
}

const desktopLayer = {
  listPlaces: async () => listOf(unwrap(await commandApi.listPlaces()), isPlace),
  addPlace: async (path: string, name: string | null) => {
    unwrap(await commandApi.addPlace(path, name));
  },
  removePlace: async (id: number) => {
    unwrap(await commandApi.removePlace(id));
  },
  pickFolder: async (): Promise<string | null> => {
    const chosen = await invoke("plugin:dialog|open", {
      directory: true,
      multiple: false,
      title: "Choose a folder with your videos",
    }).catch((failure: unknown) => {
      throw new Error(typeof failure === "string" ? failure : String(failure));
    });
    return typeof chosen === "string" ? chosen : null;
  },
  refreshLibrary: async () => {
    unwrap(await commandApi.refreshLibrary());
  },
  queryMovies: async (search?: string) => {
    const query = search === undefined ? undefined : { search };
    return listOf(unwrap(await commandApi.queryMovies(query)), isMovie).map(withCover);
  },
  queryMovie: async (id: number) => {
    const movie = unwrap(await commandApi.queryMovie(id));
    return isMovie(movie) ? withCover(movie) : null;
  },
  playability: async (id: number) =>
    unwrap(await commandApi.playability(id, 0)) as Playability | string,
  getConfig: async (key: string) => textOrNull(unwrap(await commandApi.getConfig(key))),
  setConfig: async (key: string, value: string) => {
    unwrap(await commandApi.setConfig(key, value));
  },
  isAutoLaunchEnabled: async () => unwrap(await commandApi.isAutoLaunchEnabled()) === true,
  setAutoLaunch: async (enabled: boolean) => {
    unwrap(await commandApi.setAutoLaunch(enabled));
  },
  checkUpdate: async () => unwrap(await commandApi.checkUpdate()),
  openWebsite: async (url: string) => {
    unwrap(await commandApi.openWebsite(url));
  },
  serverUrl: async () => textOrNull(unwrap(await commandApi.serverUrl())),
  serverLocalUrl: async () => textOrNull(unwrap(await commandApi.serverLocalUrl())),
  discoverDevices: async () => listOf(unwrap(await commandApi.discoverDevices()), isDevice),
  castState: async () => unwrap(await commandApi.castState()) as CastState | null,
  selectDevice: async (deviceId: string) =>
    unwrapCast(await commandApi.selectDevice(deviceId)) as CastState | null,
  /** No episode sends episode 0, which the core plays as the first episode of a series. */
  castPlay: async (deviceId: string, movieId: number, episode = 0) =>
    unwrapCast(await commandApi.castPlay(deviceId, movieId, episode)) as CastState | null,
  castPause: async (deviceId: string) =>
    unwrapCast(await commandApi.castPause(deviceId)) as CastState | null,
  castStop: async (deviceId: string) =>
    unwrapCast(await commandApi.castStop(deviceId)) as CastState | null,
};

export type DataLayer = typeof desktopLayer;

const sampleLayer: DataLayer = sampleLibrary;

/** Each operation chooses its road when it is called, so a test may install the bridge late. */
export const dataLayer: DataLayer = Object.fromEntries(
  Object.keys(desktopLayer).map((key) => [
    key,
    (...args: unknown[]) => {
      const layer = isDesktopWindow() ? desktopLayer : sampleLayer;
      return (layer[key as keyof DataLayer] as (...a: unknown[]) => unknown)(...args);
    },
  ]),
) as DataLayer;
