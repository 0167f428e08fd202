// The remote of the running cast, and the receiver picker in its place when nothing is cast yet
// or a receiver must be chosen: `createRemote` holds the remote's state and actions, and
// `PhoneRemoteView` and `ScreenPicker` draw them.
import {
  createComputed,
  createEffect,
  createMemo,
  createResource,
  createSignal,
  For,
  on,
  onCleanup,
  onMount,
  Show,
  type Accessor,
  type JSX,
} from "solid-js";

import { Button, IconButton } from "../kit/button";
import { Spinner } from "../kit/spinner";
import {
  BackIcon,
  estimatePosition,
  finiteOrNull,
  formatClock,
  isObject,
  PauseIcon,
  PlayIcon,
  positionMoves,
  screenName,
  SkipBackIcon,
  SkipForwardIcon,
  StopIcon,
  TvIcon,
  type CastDevice,
  type CastProtocol,
  type CastState,
  type Movie,
} from "../shared";
import { phoneApi } from "./api";
import { goBack, loadDevices, navigate } from "./core";
import { displayTitle } from "./library";
import styles from "./remote.module.css";
import { phoneStore, type PendingCast } from "./store";

export type RemoteMode = "empty" | "pick" | "remote";

export const protocolLabels: Record<CastProtocol, string> = {
  dlna: "SMART TV",
  chromecast: "CHROMECAST",
  airplay: "AIRPLAY",
};

const skipSeconds = 15;

/** A number the remote can reckon with: anything missing, negative or not finite is 0. */
const seconds = (value: unknown): number => Math.max(0, finiteOrNull(value) ?? 0);

export function modeLabel(mode: string | null | undefined, screen = "this screen"): string {
  if (mode === "remux") return `Repackaged for ${screen}`;
  if (mode === "transcode") return `Converted for ${screen}`;
  return "Plays as-is";
}

/** A skip's target: never below 0, nor past the end when the length is known. */
export function skipTarget(position: number, delta: number, length: number): number {
  const target = Math.max(0, seconds(position) + delta);
  return length > 0 ? Math.min(target, length) : target;
}

/** The words for a receiver that failed: the state's name, else the given one without its model. */
export function unansweredText(stateName: string | null | undefined, givenName: string): string {
  const name = stateName || screenName(givenName);
  return `${name} didn't answer. Wake it up, then try again.`;
}

function kindOf(failure: unknown): string | undefined {
  const kind = isObject(failure) ? failure.kind : undefined;
  return typeof kind === "string" ? kind : undefined;
}

/** A control's promise, for its button; undefined when there is nothing to control. */
type ControlRun = Promise<void> | undefined;

export interface Remote {
  mode: Accessor<RemoteMode>;
  /** The receiver that refused for want of pairing, named in the picker. */
  pairingName: Accessor<string | null>;
  scanning: Accessor<boolean>;
  /** The key of the one action under way: "play", "toggle", "seek", "stop", "device:<id>"… */
  pending: Accessor<string | null>;
  errorText: Accessor<string | null>;
  dragging: Accessor<boolean>;
  /** The cast title's record, from the list or asked for alone. */
  castMovie: Accessor<Movie | null>;
  title: Accessor<string>;
  /** The title's length in seconds; 0 when unknown. */
  length: Accessor<number>;
  /** The estimated position, held while the slider is dragged. */
  estimated: Accessor<number>;
  /** The time the slider shows: the dragged one while dragging. */
  shownTime: Accessor<number>;
  /** The slider's fill in percent. */
  fill: Accessor<number>;
  /** The slider's value as a fraction of the length. */
  sliderValue: Accessor<number>;
  tvOnline: Accessor<boolean>;
  /** Play needs something to play: after a stop elsewhere there is no title to send. */
  canToggle: Accessor<boolean>;
  /** Whether an action other than `key` is under way. */
  othersPending: (key: string) => boolean;
  /** What the remote does as it opens: a title waiting to be cast is cast, or a receiver asked for. */
  open: () => void;
  /** Opens the picker and scans for receivers. */
  choose: () => void;
  pickScreen: (device: CastDevice) => Promise<void> | undefined;
  toggle: () => ControlRun;
  skip: (delta: number) => ControlRun;
  stop: () => ControlRun;
  /** The slider held or moved to a fraction of the length. */
  drag: (fraction: number) => void;
  /** The slider let go at a fraction of the length: seeks there. */
  release: (fraction: number) => void;
  cancelDrag: () => void;
}

/** The cast title's record, from the list or asked for alone, and its length (0 when unknown). */
function createCastMovie(state: Accessor<CastState | null>) {
  const listedMovie = createMemo(() => {
    const id = state()?.movieId;
    return id == null ? undefined : phoneStore.movies().find((movie) => movie.id === id);
  });
  // A cast title the list does not hold (another library page, a search) is asked for alone.
  const [askedMovie] = createResource(
    () => {
      const id = state()?.movieId;
      return id != null && !listedMovie() ? id : false;
    },
    (id) => phoneApi.queryMovie(id).catch(() => null),
  );
  const castMovie = (): Movie | null =>
    listedMovie() ?? (askedMovie.state === "ready" ? (askedMovie() ?? null) : null);
  return { castMovie, length: () => seconds(castMovie()?.duration) };
}

/** The position slider: the estimate ticking while the position moves, and the finger's drag. */
function createPositionSlider(state: Accessor<CastState | null>, length: Accessor<number>) {
  const [dragging, setDragging] = createSignal(false);
  const [dragFraction, setDragFraction] = createSignal<number | null>(null);
  const [tick, setTick] = createSignal(0);
  const [arrival, setArrival] = createSignal(Date.now());
  createComputed(on(state, () => setArrival(Date.now())));

  createEffect(() => {
    if (!positionMoves(state())) return;
    const timer = setInterval(() => setTick((n) => n + 1), 1000);
    onCleanup(() => clearInterval(timer));
  });

  // While the finger is on the slider the estimate keeps its last value.
  const estimated = createMemo<number>((kept) => {
    tick();
    if (dragging()) return kept;
    return estimatePosition(state(), length(), arrival(), Date.now());
  }, 0);
  const shownTime = () => {
    const fraction = dragFraction();
    return dragging() && fraction !== null ? fraction * length() : estimated();
  };
  return {
    dragging,
    estimated,
    shownTime,
    fill: () => (length() > 0 ? Math.min(100, (shownTime() / length()) * 100) : 0),
    sliderValue: () => (dragging() ? (dragFraction() ?? 0) : length() > 0 ? estimated() / length() : 0),
    drag: (fraction: number) => {
      setDragging(true);
      setDragFraction(fraction);
    },
    endDrag: () => {
      setDragging(false);
      setDragFraction(null);
    },
  };
}

export function createRemote(): Remote {
  const [mode, setMode] = createSignal<RemoteMode>("empty");
  const [pairingName, setPairingName] = createSignal<string | null>(null);
  const [scanning, setScanning] = createSignal(false);
  const [pending, setPending] = createSignal<string | null>(null);
  const [errorText, setErrorText] = createSignal<string | null>(null);
  const state = phoneStore.castState;
  const { castMovie, length } = createCastMovie(state);
  const { endDrag, ...slider } = createPositionSlider(state, length);

  const scan = async () => {
    setScanning(true);
    try {
      await loadDevices();
    } finally {
      setScanning(false);
    }
  };
  const choose = () => {
    setMode("pick");
    void scan();
  };

  const runRemoteAction = async (key: string, action: () => Promise<void>): Promise<void> => {
    if (pending() !== null) return;
    setPending(key);
    try {
      await action();
    } finally {
      setPending(null);
    }
  };

  const handleCastFailure = (failure: unknown, name: string) => {
    if (kindOf(failure) === "pairingRequired") {
      const device = (failure as { device?: unknown }).device;
      setPairingName(typeof device === "string" && device !== "" ? device : name);
      setMode("pick");
      return;
    }
    setErrorText(unansweredText(state()?.deviceName, name));
  };

  const castOnDevice = (deviceId: string, name: string, target: PendingCast, key = "play") => {
    setErrorText(null);
    return runRemoteAction(key, async () => {
      try {
        phoneStore.setCastState(await phoneApi.castPlay(deviceId, target.movieId, target.episode));
        phoneStore.setPendingCast(null);
        setMode("remote");
      } catch (failure) {
        handleCastFailure(failure, name);
      }
    });
  };

  const pickScreen = (device: CastDevice) => {
    if (pending() !== null) return;
    setPairingName(null);
    const current = state();
    const target =
      phoneStore.pendingCast() ??
      (current?.movieId != null ? { movieId: current.movieId, episode: current.episode || 0 } : null);
    if (target) return castOnDevice(device.id, device.name, target, `device:${device.id}`);
    return runRemoteAction(`device:${device.id}`, async () => {
      try {
        phoneStore.setCastState(await phoneApi.selectDevice(device.id));
        navigate("/library", { replace: true });
      } catch (failure) {
        handleCastFailure(failure, device.name);
      }
    });
  };

  /** A control of the running cast; its failure is shown and passed on to its button. */
  const control = (key: string, send: (deviceId: string, current: CastState) => Promise<CastState>): ControlRun => {
    const current = state();
    if (!current?.deviceId) return undefined;
    const deviceId = current.deviceId;
    setErrorText(null);
    return runRemoteAction(key, async () => {
      try {
        phoneStore.setCastState(await send(deviceId, current));
      } catch (failure) {
        handleCastFailure(failure, current.deviceName ?? "");
        throw failure;
      }
    });
  };

  const release = (fraction: number) => {
    endDrag();
    const current = state();
    if (!current?.deviceId || length() <= 0) return;
    const deviceId = current.deviceId;
    void runRemoteAction("seek", async () => {
      try {
        phoneStore.setCastState(await phoneApi.castSeek(deviceId, fraction * length()));
      } catch (failure) {
        handleCastFailure(failure, current.deviceName ?? "");
      }
    });
  };

  return {
    mode,
    pairingName,
    scanning,
    pending,
    errorText,
    ...slider,
    castMovie,
    title: () => state()?.title ?? (castMovie() ? displayTitle(castMovie()!) : null) ?? "Now playing",
    length,
    tvOnline: () => {
      const id = state()?.deviceId;
      return id != null && phoneStore.devices().some((device) => device.id === id && device.online);
    },
    canToggle: () => state()?.playing === true || state()?.movieId != null,
    othersPending: (key) => pending() !== null && pending() !== key,
    open: () => {
      const target = phoneStore.pendingCast();
      const current = state();
      if (target) {
        if (current?.deviceId) void castOnDevice(current.deviceId, current.deviceName ?? "", target);
        else choose();
        return;
      }
      setMode(current?.title ? "remote" : "empty");
    },
    choose,
    pickScreen,
    toggle: () =>
      control("toggle", (deviceId, current) =>
        current.playing
          ? phoneApi.castPause(deviceId)
          : phoneApi.castPlay(deviceId, current.movieId!, current.episode || 0),
      ),
    skip: (delta) =>
      control(delta < 0 ? "seek-back" : "seek-forward", (deviceId) =>
        phoneApi.castSeek(deviceId, skipTarget(slider.estimated(), delta, length())),
      ),
    stop: () =>
      control("stop", async (deviceId) => {
        const reply = await phoneApi.castStop(deviceId);
        setMode("empty");
        return reply;
      }),
    release,
    cancelDrag: endDrag,
  };
}

export function PhoneRemoteView(): JSX.Element {
  const remote = createRemote();
  const state = phoneStore.castState;
  onMount(remote.open);

  return (
    <Show
      when={remote.mode() === "remote" && state()}
      fallback={
        <ScreenPicker
          mode={remote.mode()}
          pairingName={remote.pairingName()}
          errorText={remote.errorText()}
          scanning={remote.scanning()}
          devices={phoneStore.devices()}
          pending={remote.pending()}
          onPick={remote.pickScreen}
          onChoose={remote.choose}
        />
      }
    >
      {(current) => (
        <div class={styles.remote}>
          <div class={styles.bar} aria-busy={remote.pending() !== null ? "true" : undefined}>
            <span class={styles.barBack}>
              <IconButton label="Back to library" onClick={() => goBack("/library")}>
                <BackIcon role="button" />
              </IconButton>
            </span>
            <span
              class={styles.dot}
              data-online={remote.tvOnline() ? "" : undefined}
              role="img"
              aria-label={remote.tvOnline() ? "TV online" : "TV offline"}
            />
            <span>Casting · {current().deviceName}</span>
            <Show when={remote.pending() !== null}>
              <Spinner size={14} label="Sending command" />
            </Show>
          </div>
          <div class={styles.art} aria-hidden="true">
            <Show when={remote.castMovie()?.cover}>{(cover) => <img class={styles.cover} src={cover()} alt="" />}</Show>
            <span class={styles.artTitle}>{remote.title()}</span>
          </div>
          <h1 class={styles.heading}>{remote.title()}</h1>
          <p class={styles.mode}>
            {current().mode && current().mode !== "direct" ? modeLabel(current().mode) : "Original quality · no transcode"}
          </p>
          <div class={styles.slider} data-dragging={remote.dragging() ? "" : undefined}>
            <div class={styles.track}>
              <div class={styles.fill} style={{ width: `${remote.fill()}%` }} />
              <div class={styles.knob} style={{ left: `${remote.fill()}%` }} />
              <input
                class={styles.range}
                type="range"
                min="0"
                max="1"
                step="0.001"
                aria-label="Playback position"
                aria-valuetext={formatClock(remote.shownTime())}
                disabled={remote.length() <= 0 || remote.pending() !== null}
                value={remote.sliderValue()}
                onPointerDown={(event) => remote.drag(Number(event.currentTarget.value))}
                onInput={(event) => remote.drag(Number(event.currentTarget.value))}
                onChange={(event) => remote.release(Number(event.currentTarget.value))}
                onPointerCancel={remote.cancelDrag}
              />
            </div>
            <div class={styles.times}>
              <span>{formatClock(remote.shownTime())}</span>
              <span>{remote.length() > 0 ? formatClock(remote.length()) : "--:--"}</span>
            </div>
          </div>
          <div class={styles.transport}>
            <IconButton
              label="Rewind 15 seconds"
              variant="outline"
              size="lg"
              disabled={remote.othersPending("seek-back")}
              onClick={() => remote.skip(-skipSeconds)}
            >
              <span class={styles.skip}>
                <SkipBackIcon role="button" />
                <small>15</small>
              </span>
            </IconButton>
            <IconButton
              label={current().playing ? "Pause" : "Play"}
              variant="primary"
              size="lg"
              successDuration={0}
              disabled={remote.othersPending("toggle") || !remote.canToggle()}
              onClick={remote.toggle}
            >
              {current().playing ? <PauseIcon role="button" /> : <PlayIcon role="button" />}
            </IconButton>
            <IconButton
              label="Forward 15 seconds"
              variant="outline"
              size="lg"
              disabled={remote.othersPending("seek-forward")}
              onClick={() => remote.skip(skipSeconds)}
            >
              <span class={styles.skip}>
                <SkipForwardIcon role="button" />
                <small>15</small>
              </span>
            </IconButton>
          </div>
          <div class={styles.pair}>
            <Button variant="outline" disabled={remote.pending() !== null} onClick={remote.choose}>
              Switch device
            </Button>
            <Button
              variant="outline"
              disabled={remote.pending() !== null}
              onClick={() => navigate("/library", { replace: true })}
            >
              Back to library
            </Button>
          </div>
          <div class={styles.stop}>
            <Button variant="outline" block successDuration={0} disabled={remote.othersPending("stop")} onClick={remote.stop}>
              <StopIcon size={16} />
              Stop casting
            </Button>
          </div>
          <Show when={remote.errorText() ?? current().streamError}>
            {(text) => (
              <p class={styles.error} role="alert">
                {text()}
              </p>
            )}
          </Show>
        </div>
      )}
    </Show>
  );
}

export interface ScreenPickerProps {
  mode: RemoteMode;
  pairingName: string | null;
  errorText: string | null;
  scanning: boolean;
  devices: CastDevice[];
  pending: string | null;
  onPick: (device: CastDevice) => void;
  onChoose: () => void;
}

export function ScreenPicker(props: ScreenPickerProps): JSX.Element {
  const state = phoneStore.castState;
  const pendingTitle = () => {
    const target = phoneStore.pendingCast();
    const movie = target ? phoneStore.movies().find((entry) => entry.id === target.movieId) : undefined;
    return movie ? displayTitle(movie) : "your title";
  };
  const busy = () => props.pending !== null;

  return (
    <div class={styles.picker}>
      <div>
        <Button variant="ghost" size="sm" onClick={() => goBack("/library")}>
          <BackIcon size={16} />
          Library
        </Button>
      </div>
      <Show
        when={props.mode === "pick"}
        fallback={
          <div class={styles.empty}>
            <span class={styles.circle}>
              <TvIcon size={34} />
            </span>
            <Show when={state()?.deviceName}>
              <p class={styles.kicker}>
                {props.errorText ? "Cast didn't start" : busy() ? "Starting cast" : "Ready to cast"}
              </p>
            </Show>
            <h1 class={styles.pickerHeading}>{state()?.deviceName ?? "Nothing is casting yet"}</h1>
            <p class={styles.line}>
              {busy()
                ? `Sending ${pendingTitle()} to this screen…`
                : props.errorText
                  ? "Your library and other titles are unchanged."
                  : "Head to your library and pick something to cast."}
            </p>
            <Show when={busy()}>
              <p class={styles.waiting} role="status" aria-live="polite">
                <span aria-hidden="true">
                  <Spinner size={14} />
                </span>
                Waiting for the TV…
              </p>
            </Show>
            <Show when={props.errorText}>
              {(text) => (
                <p class={styles.error} role="alert">
                  {text()}
                </p>
              )}
            </Show>
            <div class={styles.emptyButtons}>
              <Button variant="primary" block disabled={busy()} onClick={() => navigate("/library", { replace: true })}>
                Go to library
              </Button>
              <Button variant="link" disabled={busy()} onClick={props.onChoose}>
                {state()?.deviceName ? "Switch screen" : "Choose a screen"}
              </Button>
            </div>
          </div>
        }
      >
        <h1 class={styles.pickerHeading}>Cast to which screen?</h1>
        <p class={styles.line}>Auto-discovered on your Wi-Fi. Pick one to start.</p>
        <Show
          when={props.devices.length > 0}
          fallback={
            <div class={styles.none} role="status" aria-live="polite">
              <Show
                when={props.scanning}
                fallback={
                  <>
                    <span>No screens found. Check Wi-Fi, then scan again.</span>
                    <Button variant="outline" onClick={props.onChoose}>
                      Scan again
                    </Button>
                  </>
                }
              >
                <span aria-hidden="true">
                  <Spinner size={14} />
                </span>
                <span>Looking for devices on your Wi-Fi…</span>
              </Show>
            </div>
          }
        >
          <ul class={styles.devices}>
            <For each={props.devices}>
              {(device) => {
                const key = `device:${device.id}`;
                const label = () => protocolLabels[device.protocol] ?? device.protocol.toUpperCase();
                return (
                  <li>
                    <button
                      type="button"
                      class={styles.device}
                      data-current={state()?.deviceId === device.id ? "" : undefined}
                      aria-label={`${device.name}, ${label()}, ${device.online ? "online" : "offline"}`}
                      aria-busy={props.pending === key ? "true" : undefined}
                      disabled={busy()}
                      onClick={() => props.onPick(device)}
                    >
                      <TvIcon size={20} />
                      <span class={styles.deviceText}>
                        <span class={styles.deviceName}>{device.name}</span>
                        <span class={styles.protocol}>{label()}</span>
                      </span>
                      <Show when={props.pending === key} fallback={device.online ? <span class={styles.onlineDot} /> : null}>
                        <Spinner size={14} />
                      </Show>
                    </button>
                  </li>
                );
              }}
            </For>
          </ul>
        </Show>
        <Show when={props.pairingName}>
          {(name) => (
            <p class={styles.pairing} role="alert">
              {name()} requires pairing. On the TV, set AirPlay access to Everyone, or cast via DLNA.
            </p>
          )}
        </Show>
      </Show>
    </div>
  );
}
