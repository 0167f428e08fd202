import type { CastState } from "./types";

/** A cast state for tests: every field absent, as the pages read one, with the given fields replaced. */
export function testCastState(fields: Partial<CastState> = {}): CastState {
  return {
    deviceId: null,
    deviceName: null,
    movieId: null,
    episode: 0,
    title: null,
    playing: false,
    positionSecs: 0,
    volume: 0,
    mode: null,
    streamError: null,
    ...fields,
  };
}
