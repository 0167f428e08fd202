import { cleanup, fireEvent, render, screen } from "@solidjs/testing-library";
import { createRoot } from "solid-js";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";

import { defineIcons } from "../kit";
import { iconSlots } from "../shared/icons";
import { testMovie } from "../shared/testMovie";
import { settles } from "../shared/testWaits";
import type { CastDevice, CastState } from "../shared/types";
import { resetPhonePage, route } from "./core";
import { createRemote, modeLabel, PhoneRemoteView, skipTarget, unansweredText, type Remote } from "./remote";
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

describe("createRemote", () => {
  // The remote's state and actions alone, in a reactive root of their own.
  let dispose: (() => void) | undefined;
  const openRemote = (): Remote =>
    createRoot((done) => {
      dispose = done;
      return createRemote();
    });
  beforeEach(() => storeWriters.setMovies([testMovie(7, { title: "Dune", duration: 3600 })]));
  afterEach(() => {
    dispose?.();
    dispose = undefined;
  });

  const device = (id: string, name: string): CastDevice => ({
    id,
    name,
    protocol: "dlna",
    address: "",
    capabilities: { pause: true, seek: true, volume: true },
    online: true,
  });

  it.each<[string, CastState | null, { movieId: number; episode: number } | null, string, Array<[string, unknown]>]>([
    ["a waiting title on the current receiver", casting({ title: null }), { movieId: 7, episode: 2 }, "remote", [["/api/cast/play", { deviceId: "tv", movieId: 7, episode: 2 }]]],
    ["a waiting title without a receiver", null, { movieId: 7, episode: 0 }, "pick", [["/api/devices", undefined]]],
    ["a running cast", casting(), null, "remote", []],
    ["a receiver with nothing cast", casting({ title: null, movieId: null }), null, "empty", []],
  ])("opens on %s", async (_, state, waiting, mode, requests) => {
    routes["/api/cast/play"] = () => json(casting({ episode: 2 }));
    routes["/api/devices"] = () => json([]);
    phoneStore.setCastState(state);
    phoneStore.setPendingCast(waiting);
    const remote = openRemote();
    remote.open();
    await vi.waitFor(() => expect(remote.pending()).toBeNull(), settles);
    await vi.waitFor(() => expect(remote.scanning()).toBe(false), settles);
    expect(remote.mode()).toBe(mode);
    expect(sent).toEqual(requests);
    if (mode === "remote") expect(phoneStore.pendingCast()).toBeNull();
  });

  it("switching receivers casts the running title and episode on the new one", async () => {
    phoneStore.setCastState(casting({ episode: 3 }));
    const reply = deferred<Response>();
    routes["/api/cast/play"] = () => reply.promise;
    const remote = openRemote();
    remote.open();
    remote.choose();
    const picked = remote.pickScreen(device("hall", "Hall · Model 2"));
    expect(remote.pending()).toBe("device:hall");
    expect(remote.othersPending("device:hall")).toBe(false);
    expect(remote.othersPending("stop")).toBe(true);
    reply.resolve(json(casting({ deviceId: "hall", deviceName: "Hall", episode: 3 })));
    await picked;
    expect(sent).toEqual([
      ["/api/devices", undefined],
      ["/api/cast/play", { deviceId: "hall", movieId: 7, episode: 3 }],
    ]);
    expect(remote.mode()).toBe("remote");
    expect(phoneStore.castState()?.deviceId).toBe("hall");
  });

  it("sends one command at a time and drops what comes meanwhile", async () => {
    phoneStore.setCastState(casting({ playing: false, positionSecs: 60 }));
    const seek = deferred<Response>();
    routes["/api/cast/seek"] = () => seek.promise;
    routes["/api/cast/play"] = () => json(casting());
    const remote = openRemote();
    remote.open();
    const skipping = remote.skip(15);
    remote.skip(-15);
    remote.toggle();
    remote.stop();
    remote.release(0.5);
    remote.pickScreen(device("hall", "Hall"));
    expect(sent).toEqual([["/api/cast/seek", { deviceId: "tv", positionSecs: 75 }]]);
    seek.resolve(json(casting({ playing: false, positionSecs: 75 })));
    await skipping;
    expect(remote.pending()).toBeNull();
    await remote.toggle();
    expect(sent.at(-1)).toEqual(["/api/cast/play", { deviceId: "tv", movieId: 7, episode: 0 }]);
  });

  it.each<[string, () => Response, { mode: string; pairingName: string | null; errorText: string | null }]>([
    ["a silent receiver", () => new Response("bad gateway", { status: 502 }), { mode: "remote", pairingName: null, errorText: "Den TV · Model 5 didn't answer. Wake it up, then try again." }],
    ["a refusal naming its receiver", () => json({ kind: "pairingRequired", device: "Den Apple TV" }, 403), { mode: "pick", pairingName: "Den Apple TV", errorText: null }],
    ["a refusal without a name", () => json({ kind: "pairingRequired" }, 403), { mode: "pick", pairingName: "Den TV · Model 5", errorText: null }],
  ])("a control answered by %s fails for its button and says why", async (_, answer, shown) => {
    phoneStore.setCastState(casting());
    routes["/api/cast/pause"] = answer;
    const remote = openRemote();
    remote.open();
    await expect(remote.toggle()).rejects.toBeDefined();
    expect({ mode: remote.mode(), pairingName: remote.pairingName(), errorText: remote.errorText() }).toEqual(shown);
    expect(remote.pending()).toBeNull();
  });

  it("a slider let go seeks only when the length is known", async () => {
    phoneStore.setCastState(casting({ movieId: 99, playing: false }));
    routes["/api/movie/99"] = () => new Response("", { status: 404 });
    const remote = openRemote();
    remote.open();
    remote.drag(0.5);
    expect(remote.dragging()).toBe(true);
    remote.release(0.5);
    expect(remote.dragging()).toBe(false);
    await vi.waitFor(() => expect(sent).toEqual([["/api/movie/99", undefined]]), settles);
    expect(remote.pending()).toBeNull();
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
