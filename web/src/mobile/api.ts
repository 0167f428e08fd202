// The phone page's only road to the LAN API: one operation per route. Every request is
// same-origin, so the access cookie set by pairing goes along without the page touching it.
import { isObject, readCastState, type CastDevice, type CastState, type Movie, type Playability } from "../shared";

export interface StreamInfo {
  sessionId: string;
  playlistUrl: string;
}

/** A failure object as the server writes it (tagged `kind`), or one the page makes alike. */
export interface KindFailure {
  kind: string;
  message?: string;
  [key: string]: unknown;
}

const jsonHeaders = { "content-type": "application/json" };

/** The body as a JSON object, or null when it is not one. */
async function objectBody(response: Response): Promise<Record<string, unknown> | null> {
  try {
    const value: unknown = JSON.parse(await response.text());
    return isObject(value) ? value : null;
  } catch {
    return null;
  }
}

/** A file path as a "/media" URL: each piece between slashes percent-encoded. */
export function mediaUrl(path: string): string {
  const encoded = path.split("/").map(encodeURIComponent).join("/");
  return encoded.startsWith("/") ? `/media${encoded}` : `/media/${encoded}`;
}

/** `reply` is a request for `path` already sent. */
export async function getJson(path: string, reply: Promise<Response> = fetch(path)): Promise<unknown> {
  const response = await reply;
  if (!response.ok) throw new Error(`${path} → ${response.status}`);
  return response.json();
}

/** Failures are thrown as plain objects tagged `kind`, not as errors. */
export async function postJson(path: string, body: unknown): Promise<unknown> {
  const response = await fetch(path, { method: "POST", headers: jsonHeaders, body: JSON.stringify(body) });
  if (response.ok) {
    try {
      return await response.json();
    } catch {
      throw { kind: "protocol", message: `HTTP ${response.status}` } satisfies KindFailure;
    }
  }
  throw (await objectBody(response)) ?? ({ kind: "protocol", message: `HTTP ${response.status}` } satisfies KindFailure);
}

// A reply of the wrong shape fails like one that does not parse, so no view sees it.
function wrongShape(path: string): Error {
  return new SyntaxError(`${path}: unexpected reply`);
}

function movieWithMediaCover(value: unknown, path: string): Movie {
  if (!isObject(value) || typeof value.id !== "number") throw wrongShape(path);
  const movie = value as unknown as Movie;
  return typeof movie.cover === "string" && movie.cover !== "" ? { ...movie, cover: mediaUrl(movie.cover) } : movie;
}

function castStateReply(value: unknown, path: string): CastState {
  const state = readCastState(value);
  if (!state) throw wrongShape(path);
  return state;
}

/** `reply` is a request for the whole list already sent. */
async function queryMovies(search: string, reply?: Promise<Response>): Promise<Movie[]> {
  const path = search.trim() === "" ? "/api/movies" : `/api/movies?search=${encodeURIComponent(search)}`;
  const list = await getJson(path, reply);
  if (!Array.isArray(list)) throw wrongShape(path);
  return list.map((movie) => movieWithMediaCover(movie, path));
}

async function queryMovie(id: number): Promise<Movie | null> {
  const path = `/api/movie/${id}`;
  const response = await fetch(path);
  if (response.status === 404) return null;
  if (!response.ok) throw new Error(`${path} → ${response.status}`);
  return movieWithMediaCover(await response.json(), path);
}

async function playability(movieId: number, episode = 0): Promise<Playability> {
  const path = `/api/playability/${movieId}${episode > 0 ? `?episode=${episode}` : ""}`;
  const verdict = await getJson(path);
  if (typeof verdict !== "string") throw wrongShape(path);
  return verdict as Playability;
}

async function startStream(movieId: number, t = 0, episode = 0): Promise<StreamInfo> {
  const response = await fetch("/api/stream", {
    method: "POST",
    headers: jsonHeaders,
    body: JSON.stringify({ movieId, t, episode }),
  });
  const body = await objectBody(response);
  if (response.ok && body && typeof body.sessionId === "string" && typeof body.playlistUrl === "string") {
    return { sessionId: body.sessionId, playlistUrl: body.playlistUrl };
  }
  throw (!response.ok && body) || ({ kind: "spawn", message: `HTTP ${response.status}` } satisfies KindFailure);
}

/** A request that got no answer rethrows the browser's own error, unlike the server's refusals. */
async function streamProgress(sessionId: string, seconds: number): Promise<void> {
  const response = await fetch(`/api/stream/${encodeURIComponent(sessionId)}/progress`, {
    method: "POST",
    headers: jsonHeaders,
    body: JSON.stringify({ seconds }),
  });
  if (response.ok) return;
  throw (await objectBody(response)) ?? ({ kind: "timeout" } satisfies KindFailure);
}

/** Fire and forget: still delivered while the page closes, and never fails. */
function updateProgress(movieId: number, positionSecs: number, episode = 0): Promise<void> {
  try {
    return fetch("/api/progress", {
      method: "POST",
      headers: jsonHeaders,
      body: JSON.stringify({ movieId, positionSecs, episode }),
      keepalive: true,
    }).then(
      () => undefined,
      () => undefined,
    );
  } catch {
    return Promise.resolve();
  }
}

async function discoverDevices(): Promise<CastDevice[]> {
  const list = await getJson("/api/devices");
  if (!Array.isArray(list) || !list.every(isObject)) throw wrongShape("/api/devices");
  return list.map((device) => ({ ...(device as unknown as CastDevice), online: device.online === true }));
}

async function castState(reply?: Promise<Response>): Promise<CastState> {
  return castStateReply(await getJson("/api/cast/state", reply), "/api/cast/state");
}

async function castCommand(path: string, body: Record<string, unknown>): Promise<CastState> {
  const state = readCastState(await postJson(path, body));
  if (!state) throw { kind: "protocol", message: "unexpected reply" } satisfies KindFailure;
  return state;
}

export const phoneApi = {
  queryMovies,
  queryMovie,
  playability,
  startStream,
  streamProgress,
  updateProgress,
  discoverDevices,
  castState,
  selectDevice: (deviceId: string) => castCommand("/api/cast/select", { deviceId }),
  castPlay: (deviceId: string, movieId: number, episode = 0) =>
    castCommand("/api/cast/play", { deviceId, movieId, episode }),
  castPause: (deviceId: string) => castCommand("/api/cast/pause", { deviceId }),
  castStop: (deviceId: string) => castCommand("/api/cast/stop", { deviceId }),
  castSeek: (deviceId: string, positionSecs: number) => castCommand("/api/cast/seek", { deviceId, positionSecs }),
};
