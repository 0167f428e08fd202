// The in-memory library the page answers from in an ordinary browser, outside the desktop window.
import {
  guessPlayability,
  screenName,
  type CastDevice,
  type CastState,
  type Movie,
  type PlaceRow,
  type Playability,
} from "../shared";
// Apart from the shared helpers: only this page's sample mode ships the sample library.
import {
  sampleCastState,
  sampleDevices,
  sampleLocalLink,
  sampleMovies,
  samplePhoneLink,
  samplePlaces,
} from "../shared/sample";
import type { CastError } from "./types";

const copy = <T>(value: T): T => structuredClone(value);

let places: PlaceRow[] = copy(samplePlaces);
let movies: Movie[] = copy(sampleMovies);
let castState: CastState = copy(sampleCastState);

/** Starts the sample library over (tests). */
export function resetSampleLibrary(): void {
  places = copy(samplePlaces);
  movies = copy(sampleMovies);
  castState = copy(sampleCastState);
}

function refusal(deviceId: string): CastError | null {
  const device = sampleDevices.find((entry) => entry.id === deviceId);
  if (device && !device.online && device.protocol === "airplay") {
    return { kind: "pairingRequired", device: device.name };
  }
  return null;
}

function deviceName(deviceId: string): string | null {
  const device = sampleDevices.find((entry) => entry.id === deviceId);
  return device ? screenName(device.name) : null;
}

export const sampleLibrary = {
  listPlaces: async (): Promise<PlaceRow[]> => copy(places),
  addPlace: async (path: string, name: string | null): Promise<void> => {
    const id = places.reduce((top, place) => Math.max(top, place.id), 0) + 1;
    places = [...places, { id, path, name }];
  },
  removePlace: async (id: number): Promise<void> => {
    places = places.filter((place) => place.id !== id);
    movies = movies.filter((movie) => movie.placeId !== id);
  },
  pickFolder: async (): Promise<string | null> => "/Volumes/Movies",
  refreshLibrary: async (): Promise<void> => {},
  queryMovies: async (search?: string): Promise<Movie[]> => {
    const needle = search?.trim().toLowerCase();
    if (!needle) return copy(movies);
    return copy(
      movies.filter(
        (movie) =>
          (movie.title ?? "").toLowerCase().includes(needle) ||
          movie.relativePath.toLowerCase().includes(needle),
      ),
    );
  },
  queryMovie: async (id: number): Promise<Movie | null> => {
    const movie = movies.find((entry) => entry.id === id);
    return movie ? copy(movie) : null;
  },
  playability: async (id: number): Promise<Playability> => {
    const movie = movies.find((entry) => entry.id === id);
    return movie ? guessPlayability(movie) : "transcode";
  },
  getConfig: async (_key: string): Promise<string | null> => null,
  setConfig: async (_key: string, _value: string): Promise<void> => {},
  isAutoLaunchEnabled: async (): Promise<boolean> => false,
  setAutoLaunch: async (_enabled: boolean): Promise<void> => {},
  checkUpdate: async (): Promise<boolean> => false,
  openWebsite: async (url: string): Promise<void> => {
    // With "noopener" the browser answers null even when the window opened; only a window
    // opened without it tells a blocked one apart, and its opener is cut at once.
    const opened = window.open(url, "_blank");
    if (!opened) throw new Error("browser_blocked");
    opened.opener = null;
  },
  serverUrl: async (): Promise<string | null> => samplePhoneLink,
  serverLocalUrl: async (): Promise<string | null> => sampleLocalLink,
  discoverDevices: async (): Promise<CastDevice[]> => copy(sampleDevices),
  castState: async (): Promise<CastState> => copy(castState),
  selectDevice: async (deviceId: string): Promise<CastState> => {
    const refused = refusal(deviceId);
    if (refused) throw refused;
    castState = { ...castState, deviceId, deviceName: deviceName(deviceId) };
    return copy(castState);
  },
  castPlay: async (deviceId: string, movieId: number, _episode = 0): Promise<CastState> => {
    const refused = refusal(deviceId);
    if (refused) throw refused;
    const movie = movies.find((entry) => entry.id === movieId);
    castState = {
      ...castState,
      deviceId,
      deviceName: deviceName(deviceId),
      movieId,
      title: movie?.title ?? null,
      playing: true,
      positionSecs: 0,
    };
    return copy(castState);
  },
  castPause: async (_deviceId: string): Promise<CastState> => {
    castState = { ...castState, playing: false };
    return copy(castState);
  },
  castStop: async (_deviceId: string): Promise<CastState> => {
    castState = {
      ...castState,
      deviceId: null,
      deviceName: null,
      movieId: null,
      episode: 0,
      title: null,
      playing: false,
      positionSecs: 0,
    };
    return copy(castState);
  },
};
