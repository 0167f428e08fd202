// A cast state as both pages read it, the short name of its screen, and the position shown
// between two reports.
import { finiteOrNull, isObject } from "./records";
import type { CastState } from "./types";

const textOrNull = (value: unknown) => (typeof value === "string" ? value : null);

/** A cast state as the pages keep it: fields of the wrong type read as absent; null for a non-object. */
export function readCastState(value: unknown): CastState | null {
  if (!isObject(value)) return null;
  const mode = value.mode;
  return {
    deviceId: textOrNull(value.deviceId),
    deviceName: textOrNull(value.deviceName),
    movieId: finiteOrNull(value.movieId),
    episode: finiteOrNull(value.episode) ?? 0,
    title: textOrNull(value.title),
    playing: value.playing === true,
    positionSecs: finiteOrNull(value.positionSecs) ?? 0,
    volume: finiteOrNull(value.volume) ?? 0,
    mode: mode === "direct" || mode === "remux" || mode === "transcode" ? mode : null,
    streamError: textOrNull(value.streamError),
  };
}

/** A receiver's name without its model: "Den TV · LG C3" → "Den TV". */
export function screenName(name: string): string {
  return name.split(" · ")[0] ?? name;
}

/** Whether the shown position moves on by itself: only while playing past its start. */
export function positionMoves(state: Pick<CastState, "positionSecs" | "playing"> | null): boolean {
  return state?.playing === true && (finiteOrNull(state.positionSecs) ?? 0) > 0;
}

/**
 * The reported position, moved on by the time since it arrived while it moves, held at the
 * length when that is known. A missing, negative or infinite report counts as 0.
 */
export function estimatePosition(
  state: Pick<CastState, "positionSecs" | "playing"> | null,
  length: number,
  arrivedAt: number,
  now: number,
): number {
  let position = Math.max(0, finiteOrNull(state?.positionSecs) ?? 0);
  if (positionMoves(state)) position += Math.max(0, (now - arrivedAt) / 1000);
  return length > 0 ? Math.min(position, length) : position;
}
