import { cleanup, fireEvent, render, screen } from "@solidjs/testing-library";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";

import { defineIcons } from "../kit";
import { formatClock } from "../shared/format";
import { iconSlots } from "../shared/icons";
import { testMovie } from "../shared/testMovie";
import { settles } from "../shared/testWaits";
import type { CastState } from "../shared/types";
import { resetPhonePage, route } from "./core";
import { estimatePosition, modeLabel, PhoneRemoteView, skipTarget, unansweredText } from "./remote";
import { phoneStore, storeWriters } from "./store";

type Reply = Response | Promise<Response>;
let sent: Array<[string, unknown]>;
let routes: Record<string, (body: unknown) => Reply>;

const json = (value: unknown, status = 200) => new Response(JSON.stringify(value), { status });

function deferred<T>() {
  let resolve!: (value: T) => void;
  const promise = new Promise<T>((done) => (resolve = done));
  return { promise, resolve };
}

const casting = (fields: Partial<CastState> = {}): CastState => ({
  deviceId: "tv",
  deviceName: "Den TV · Model 5",
  movieId: 7,
  episode: 0,
  title: "Dune",
  playing: true,
  positionSecs: 100,
  volume: 1,
  mode: "remux",
  streamError: null,
  ...fields,
});

beforeAll(() => defineIcons(iconSlots));

beforeEach(() => {
  sent = [];
  routes = {};
  vi.stubGlobal("fetch", async (path: string, init?: RequestInit) => {
    const body = init?.body ? JSON.parse(String(init.body)) : undefined;
    sent.push([path, body]);
    const route = routes[path];
    return route ? route(body) : new Response("<!doctype html>", { status: 200 });
  });
  vi.stubGlobal("scrollTo", () => undefined);
  history.replaceState(null, "", "/#/remote");
  resetPhonePage();
});

afterEach(() => {
  cleanup();
  resetPhonePage();
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe("remote arithmetic", () => {
  it("estimates the position since the report, capped at the length", () => {
    const playing = { positionSecs: 100, playing: true };
    expect(formatClock(estimatePosition(playing, 3600, 0, 10_000))).toBe("01:50");
    expect(estimatePosition(playing, 105, 0, 10_000)).toBe(105);
    expect(estimatePosition({ positionSecs: 100, playing: false }, 3600, 0, 10_000)).toBe(100);
    expect(estimatePosition(playing, 3600, 20_000, 10_000)).toBe(100);
    expect(estimatePosition({ positionSecs: NaN, playing: true }, 0, 0, 10_000)).toBe(0);
    expect(estimatePosition(null, 0, 0, 1)).toBe(0);
  });

  it.each([
    [110, 15, 3600, 125],
    [5, -15, 3600, 0],
    [3595, 15, 3600, 3600],
    [3595, 15, 0, 3610],
    [NaN, 15, 0, 15],
  ])("skips from %s by %s with length %s to %s", (position, delta, length, target) => {
    expect(skipTarget(position, delta, length)).toBe(target);
  });

  it("names the modes and the receiver that did not answer", () => {
    expect([modeLabel("remux"), modeLabel("transcode"), modeLabel("direct"), modeLabel(null)]).toEqual([
      "Repackaged for this screen",
      "Converted for this screen",
      "Plays as-is",
      "Plays as-is",
    ]);
    expect(unansweredText("Den TV · Model 5", "Other")).toBe("Den TV · Model 5 didn't answer. Wake it up, then try again.");
    expect(unansweredText(null, "Hall · Model 2")).toBe("Hall didn't answer. Wake it up, then try again.");
  });
});

describe("PhoneRemoteView", () => {
  it("casts a pending title at once to the chosen receiver, then shows the remote", async () => {
    storeWriters.setMovies([testMovie(7, { title: "Dune", duration: 3600 })]);
    phoneStore.setCastState(casting({ movieId: null, title: null, playing: false, positionSecs: 0 }));
    phoneStore.setPendingCast({ movieId: 7, episode: 2 });
    const reply = deferred<Response>();
    routes["/api/cast/play"] = () => reply.promise;
    render(() => <PhoneRemoteView />);
    expect(screen.getByText("Starting cast")).toBeTruthy();
    expect(screen.getByText("Sending Dune to this screen…")).toBeTruthy();
    expect(screen.getByText("Waiting for the TV…")).toBeTruthy();
    expect(sent).toEqual([["/api/cast/play", { deviceId: "tv", movieId: 7, episode: 2 }]]);
    reply.resolve(json(casting({ episode: 2 })));
    expect(await screen.findByRole("heading", { name: "Dune" })).toBeTruthy();
    expect(phoneStore.pendingCast()).toBeNull();
    expect(screen.getByText("Repackaged for this screen")).toBeTruthy();
  });

  it("opens the picker and scans when a title waits for a receiver", async () => {
    phoneStore.setPendingCast({ movieId: 7, episode: 0 });
    const devices = deferred<Response>();
    routes["/api/devices"] = () => devices.promise;
    render(() => <PhoneRemoteView />);
    expect(screen.getByText("Cast to which screen?")).toBeTruthy();
    expect(screen.getByText("Looking for devices on your Wi-Fi…")).toBeTruthy();
    devices.resolve(
      json([
        { id: "tv", name: "Den TV", protocol: "dlna", online: true },
        { id: "ap", name: "Hall", protocol: "airplay", online: false },
      ]),
    );
    expect(await screen.findByRole("button", { name: "Den TV, SMART TV, online" })).toBeTruthy();
    routes["/api/cast/play"] = () => json({ kind: "pairingRequired" }, 403);
    fireEvent.click(screen.getByRole("button", { name: "Hall, AIRPLAY, offline" }));
    expect(
      await screen.findByText("Hall requires pairing. On the TV, set AirPlay access to Everyone, or cast via DLNA."),
    ).toBeTruthy();
  });

  it("shows the empty page without a cast, and a failed scan offers another", async () => {
    routes["/api/devices"] = () => new Response("", { status: 500 });
    render(() => <PhoneRemoteView />);
    expect(screen.getByRole("heading", { name: "Nothing is casting yet" })).toBeTruthy();
    expect(screen.getByText("Head to your library and pick something to cast.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Choose a screen" }));
    expect(await screen.findByText("No screens found. Check Wi-Fi, then scan again.")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Scan again" })).toBeTruthy();
  });

  it("picking a receiver with nothing to cast selects it and goes back to the library", async () => {
    storeWriters.setDevices([{ id: "tv", name: "Den TV", protocol: "dlna", address: "", capabilities: { pause: true, seek: true, volume: true }, online: true }]);
    routes["/api/devices"] = () => json([{ id: "tv", name: "Den TV", protocol: "dlna", online: true }]);
    routes["/api/cast/select"] = () => json(casting({ movieId: null, title: null, playing: false }));
    render(() => <PhoneRemoteView />);
    fireEvent.click(screen.getByRole("button", { name: "Choose a screen" }));
    fireEvent.click(await screen.findByRole("button", { name: "Den TV, SMART TV, online" }));
    await vi.waitFor(() => expect(route()).toEqual({ name: "library" }), settles);
    expect(sent.at(-1)).toEqual(["/api/cast/select", { deviceId: "tv" }]);
    expect(phoneStore.castState()?.deviceName).toBe("Den TV · Model 5");
  });

  it("runs one action at a time: Stop stays enabled and busy while the rest wait", async () => {
    storeWriters.setMovies([testMovie(7, { title: "Dune", duration: 3600 })]);
    phoneStore.setCastState(casting());
    const stop = deferred<Response>();
    routes["/api/cast/stop"] = () => stop.promise;
    render(() => <PhoneRemoteView />);
    const stopButton = screen.getByRole("button", { name: "Stop casting" });
    fireEvent.click(stopButton);
    // The bar's own way back stays; the page's controls wait.
    for (const name of ["Rewind 15 seconds", "Pause", "Forward 15 seconds", "Switch device", "Back to library"]) {
      const button = screen.getAllByRole("button", { name }).at(-1) as HTMLButtonElement;
      expect(button.disabled, name).toBe(true);
    }
    expect((stopButton as HTMLButtonElement).disabled).toBe(false);
    expect(stopButton.getAttribute("aria-busy")).toBe("true");
    expect(screen.getAllByRole("status").some((status) => status.textContent === "Sending command")).toBe(true);
    stop.resolve(json(casting({ movieId: null, title: null, playing: false })));
    expect(await screen.findByText("Ready to cast")).toBeTruthy();
  });

  it("skips from the estimate, plays again the same title after a pause, and names a silent receiver", async () => {
    vi.useFakeTimers({ now: 1_000_000, toFake: ["Date", "setInterval", "clearInterval"] });
    storeWriters.setMovies([testMovie(7, { title: "Dune", duration: 3600 })]);
    phoneStore.setCastState(casting());
    routes["/api/cast/seek"] = (body) => json(casting({ positionSecs: (body as { positionSecs: number }).positionSecs }));
    render(() => <PhoneRemoteView />);
    vi.advanceTimersByTime(10_000);
    expect(screen.getByText("01:50")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Forward 15 seconds" }));
    await vi.waitFor(() => expect(sent.at(-1)).toEqual(["/api/cast/seek", { deviceId: "tv", positionSecs: 125 }]), settles);
    await vi.waitFor(() => expect(phoneStore.castState()?.positionSecs).toBe(125), settles);
    await vi.waitFor(() => expect((screen.getByRole("button", { name: "Pause" }) as HTMLButtonElement).disabled).toBe(false), settles);

    phoneStore.setCastState(casting({ playing: false, episode: 3 }));
    routes["/api/cast/play"] = () => new Response("bad gateway", { status: 502 });
    await vi.waitFor(() => expect(screen.getByRole("button", { name: "Play" })).toBeTruthy(), settles);
    fireEvent.click(screen.getByRole("button", { name: "Play" }));
    expect(await screen.findByText("Den TV · Model 5 didn't answer. Wake it up, then try again.")).toBeTruthy();
    expect(sent.at(-1)).toEqual(["/api/cast/play", { deviceId: "tv", movieId: 7, episode: 3 }]);
  });

  it("freezes the shown time while dragging, seeks on release, and sends nothing on cancel", async () => {
    storeWriters.setMovies([testMovie(7, { title: "Dune", duration: 3600 })]);
    phoneStore.setCastState(casting({ playing: false, positionSecs: 60 }));
    routes["/api/cast/seek"] = () => json(casting({ playing: false, positionSecs: 1800 }));
    render(() => <PhoneRemoteView />);
    const slider = screen.getByRole("slider", { name: "Playback position" }) as HTMLInputElement;
    fireEvent.pointerDown(slider);
    fireEvent.input(slider, { target: { value: "0.25" } });
    expect(slider.getAttribute("aria-valuetext")).toBe("15:00");
    phoneStore.setCastState(casting({ playing: false, positionSecs: 70 }));
    expect(slider.getAttribute("aria-valuetext")).toBe("15:00");
    fireEvent.pointerCancel(slider);
    expect(slider.getAttribute("aria-valuetext")).toBe("01:10");
    expect(sent).toEqual([]);
    fireEvent.pointerDown(slider);
    fireEvent.input(slider, { target: { value: "0.5" } });
    fireEvent.change(slider, { target: { value: "0.5" } });
    await vi.waitFor(() => expect(sent).toEqual([["/api/cast/seek", { deviceId: "tv", positionSecs: 1800 }]]), settles);
    expect(await screen.findByText("30:00")).toBeTruthy();
  });

  it("without a length disables the slider, reads --:-- and skips without a cap", async () => {
    phoneStore.setCastState(casting({ movieId: 99, playing: false, positionSecs: 3595 }));
    routes["/api/movie/99"] = () => new Response("", { status: 404 });
    routes["/api/cast/seek"] = () => json(casting({ movieId: 99, playing: false, positionSecs: 3610 }));
    render(() => <PhoneRemoteView />);
    expect((screen.getByRole("slider") as HTMLInputElement).disabled).toBe(true);
    expect(screen.getByText("--:--")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Forward 15 seconds" }));
    await vi.waitFor(() => expect(sent.at(-1)).toEqual(["/api/cast/seek", { deviceId: "tv", positionSecs: 3610 }]), settles);
  });
});
