// One wrapper per desktop command. Library and application commands fail with a text, cast
// commands with a cast failure object; the wrappers turn both into result values.
import { invoke } from "./bridge";
import type { CastError } from "./types";

export type CommandResult<T> = { status: "ok"; data: T } | { status: "error"; error: string };
export type CastResult<T> = { status: "ok"; data: T } | { status: "error"; error: CastError };

/** The text of a failure: an error's message, anything else turned into text. */
export function failureText(failure: unknown): string {
  if (failure instanceof Error) return failure.message;
  if (typeof failure === "string") return failure;
  if (failure !== null && typeof failure === "object") {
    const message = (failure as { message?: unknown }).message;
    if (typeof message === "string") return message;
    try {
      return JSON.stringify(failure);
    } catch {
      return String(failure);
    }
  }
  return String(failure);
}

export async function callCommand<T>(
  command: string,
  args?: Record<string, unknown>,
): Promise<CommandResult<T>> {
  try {
    return { status: "ok", data: (await invoke(command, args)) as T };
  } catch (failure) {
    return { status: "error", error: failureText(failure) };
  }
}

/** A rejection with a `kind` is kept as it is; anything else becomes kind "protocol". */
export function asCastError(failure: unknown): CastError {
  if (failure !== null && typeof failure === "object" && "kind" in failure) {
    return failure as CastError;
  }
  return { kind: "protocol", message: failureText(failure) };
}

export async function callCastCommand<T>(
  command: string,
  args?: Record<string, unknown>,
): Promise<CastResult<T>> {
  try {
    return { status: "ok", data: (await invoke(command, args)) as T };
  } catch (failure) {
    return { status: "error", error: asCastError(failure) };
  }
}

// The page never calls cast_seek, cast_volume, update_progress, server_status or exit_app.
export const commandApi = {
  appVersion: () => callCommand<string>("app_version"),
  checkUpdate: () => callCommand<unknown>("check_update"),
  isAutoLaunchEnabled: () => callCommand<boolean>("is_auto_launch_enabled"),
  setAutoLaunch: (enabled: boolean) => callCommand<unknown>("set_auto_launch", { enabled }),
  addPlace: (path: string, name: string | null) =>
    callCommand<unknown>("add_place", { path, name }),
  removePlace: (id: number) => callCommand<unknown>("remove_place", { id }),
  listPlaces: () => callCommand<unknown>("list_places"),
  refreshLibrary: () => callCommand<unknown>("refresh_library"),
  queryMovies: (query?: { search: string }) =>
    callCommand<unknown>("query_movies", query === undefined ? {} : { query }),
  queryMovie: (id: number) => callCommand<unknown>("query_movie", { id }),
  playability: (movieId: number, episode = 0) =>
    callCommand<unknown>("playability", { movieId, episode }),
  getConfig: (key: string) => callCommand<unknown>("get_config", { key }),
  setConfig: (key: string, value: string) => callCommand<unknown>("set_config", { key, value }),
  openWebsite: (url: string) => callCommand<unknown>("open_website", { url }),
  serverUrl: () => callCommand<unknown>("server_url"),
  serverLocalUrl: () => callCommand<unknown>("server_local_url"),
  discoverDevices: () => callCommand<unknown>("discover_devices"),
  castState: () => callCommand<unknown>("cast_state"),
  selectDevice: (deviceId: string) => callCastCommand<unknown>("select_device", { deviceId }),
  castPlay: (deviceId: string, movieId: number, episode = 0) =>
    callCastCommand<unknown>("cast_play", { deviceId, movieId, episode }),
  castPause: (deviceId: string) => callCastCommand<unknown>("cast_pause", { deviceId }),
  castStop: (deviceId: string) => callCastCommand<unknown>("cast_stop", { deviceId }),
};
