import { describe, expect, it } from "vitest";

import { estimatePosition, readCastState, screenName } from "./cast";
import { formatClock } from "./format";
import { isObject } from "./records";
import { testCastState } from "./testCast";

describe("cast state reading", () => {
  it.each([null, undefined, "cast", 4, [], [{ deviceId: "tv" }]])("has no state in %j", (value) => {
    expect(isObject(value)).toBe(false);
    expect(readCastState(value)).toBeNull();
  });

  it("keeps the state's fields, reads ill-typed ones as absent and drops the rest", () => {
    const state = {
      deviceId: "tv",
      deviceName: "Den TV · LG C3",
      movieId: 7,
      episode: 2,
      title: "Dune",
      playing: true,
      positionSecs: 61.5,
      volume: 0.4,
      mode: "remux",
      streamError: "ffmpeg died",
    };
    expect(readCastState({ ...state, type: "cast", resync: true, dropped: 3 })).toEqual(state);
    expect(
      readCastState({
        deviceId: 5,
        deviceName: { name: "x" },
        movieId: "7",
        episode: NaN,
        title: ["Dune"],
        playing: "false",
        positionSecs: Infinity,
        volume: "1",
        mode: "stream",
        streamError: false,
      }),
    ).toEqual(testCastState());
    expect(readCastState({})).toEqual(testCastState());
  });
});

describe("screen names", () => {
  it.each([
    ["Den TV · LG C3", "Den TV"],
    ["Hall · Model 2 · rev B", "Hall"],
    ["Kitchen", "Kitchen"],
    ["Den·TV", "Den·TV"],
    ["", ""],
  ])("%j is %j", (name, short) => {
    expect(screenName(name)).toBe(short);
  });
});

describe("position estimate", () => {
  it("estimates the position since the report, capped at the length", () => {
    const playing = { positionSecs: 100, playing: true };
    expect(formatClock(estimatePosition(playing, 3600, 0, 10_000))).toBe("01:50");
    expect(estimatePosition(playing, 105, 0, 10_000)).toBe(105);
    expect(estimatePosition({ positionSecs: 100, playing: false }, 3600, 0, 10_000)).toBe(100);
    expect(estimatePosition(playing, 3600, 20_000, 10_000)).toBe(100);
    expect(estimatePosition({ positionSecs: NaN, playing: true }, 0, 0, 10_000)).toBe(0);
    expect(estimatePosition(null, 0, 0, 1)).toBe(0);
  });

  it("stands still at the start or before it, whatever the time", () => {
    expect(estimatePosition({ positionSecs: 0, playing: true }, 0, 0, 10_000)).toBe(0);
    expect(estimatePosition({ positionSecs: -4, playing: true }, 0, 0, 10_000)).toBe(0);
  });
});
