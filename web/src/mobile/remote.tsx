// The remote of the running cast, and the receiver picker in its place when nothing is cast yet
// or a receiver must be chosen.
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
  type JSX,
} from "solid-js";

import { Button, IconButton } from "../kit/button";
import { Spinner } from "../kit/spinner";
import {
  BackIcon,
  formatClock,
  PauseIcon,
  PlayIcon,
  SkipBackIcon,
  SkipForwardIcon,
  StopIcon,
  TvIcon,
  type CastDevice,
  type CastProtocol,
  type Movie,
} from "../shared";
import { phoneApi } from "./api";
import { goBack, loadDevices, navigate } from "./core";
import { displayTitle } from "./library";
import styles from "./remote.module.css";
import { phoneStore, type PendingCast, type PhoneCastState } from "./store";

export type RemoteMode = "empty" | "pick" | "remote";

export const protocolLabels: Record<CastProtocol, string> = {
  dlna: "SMART TV",
  chromecast: "CHROMECAST",
  airplay: "AIRPLAY",
};

const skipSeconds = 15;

/** A number the remote can reckon with: anything missing, negative or not finite is 0. */
const seconds = (value: unknown): number =>
  typeof value === "number" && Number.isFinite(value) && value > 0 ? value : 0;

export function modeLabel(mode: string | null | undefined, screen = "this screen"): string {
  if (mode === "remux") return `Repackaged for ${screen}`;
  if (mode === "transcode") return `Converted for ${screen}`;
  return "Plays as-is";
}

/** The reported position, moved on by the time since it arrived while the cast plays. */
export function estimatePosition(
  state: Pick<PhoneCastState, "positionSecs" | "playing"> | null,
  length: number,
  arrivedAt: number,
  now: number,
): number {
  let position = seconds(state?.positionSecs);
  if (state?.playing === true && position > 0) position += Math.max(0, (now - arrivedAt) / 1000);
  return length > 0 ? Math.min(position, length) : position;
}

/** A skip's target: never below 0, nor past the end when the length is known. */
export function skipTarget(position: number, delta: number, length: number): number {
  const target = Math.max(0, seconds(position) + delta);
  return length > 0 ? Math.min(target, length) : target;
}

/** The words for a receiver that failed: the state's name, else the given one without its model. */
export function unansweredText(stateName: string | null | undefined, givenName: string): string {
  const name = stateName || givenName.split(" · ")[0];
  return `${name} didn't answer. Wake it up, then try again.`;
}

function kindOf(failure: unknown): string | undefined {
  if (failure === null || typeof failure !== "object") return undefined;
  const kind = (failure as { kind?: unknown }).kind;
  return typeof kind === "string" ? kind : undefined;
}

export function PhoneRemoteView(): JSX.Element {
  const [mode, setMode] = createSignal<RemoteMode>("empty");
  const [pairingName, setPairingName] = createSignal<string | null>(null);
  const [scanning, setScanning] = createSignal(false);
  const [pending, setPending] = createSignal<string | null>(null);
  const [errorText, setErrorText] = createSignal<string | null>(null);
  const [dragging, setDragging] = createSignal(false);
  const [dragFraction, setDragFraction] = createSignal<number | null>(null);
  const [tick, setTick] = createSignal(0);
  const [arrival, setArrival] = createSignal(Date.now());

  const state = phoneStore.castState;
  createComputed(on(state, () => setArrival(Date.now())));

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
  const length = () => seconds(castMovie()?.duration);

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
  const fill = () => (length() > 0 ? Math.min(100, (shownTime() / length()) * 100) : 0);
  const tvOnline = () => {
    const id = state()?.deviceId;
    return id != null && phoneStore.devices().some((device) => device.id === id && device.online);
  };

  createEffect(() => {
    if (state()?.playing !== true) return;
    const timer = setInterval(() => setTick((n) => n + 1), 1000);
    onCleanup(() => clearInterval(timer));
  });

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
  const control = (key: string, send: (deviceId: string, current: PhoneCastState) => Promise<PhoneCastState>) => {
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

  const toggle = () =>
    control("toggle", (deviceId, current) =>
      current.playing
        ? phoneApi.castPause(deviceId)
        : phoneApi.castPlay(deviceId, current.movieId!, current.episode || 0),
    );
  const skip = (delta: number) =>
    control(delta < 0 ? "seek-back" : "seek-forward", (deviceId) =>
      phoneApi.castSeek(deviceId, skipTarget(estimated(), delta, length())),
    );
  const stop = () =>
    control("stop", async (deviceId) => {
      const reply = await phoneApi.castStop(deviceId);
      setMode("empty");
      return reply;
    });
  const release = (fraction: number) => {
    setDragging(false);
    setDragFraction(null);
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

  onMount(() => {
    const target = phoneStore.pendingCast();
    const current = state();
    if (target) {
      if (current?.deviceId) void castOnDevice(current.deviceId, current.deviceName ?? "", target);
      else choose();
      return;
    }
    setMode(current?.title ? "remote" : "empty");
  });

  const others = (key: string) => pending() !== null && pending() !== key;
  const title = () => state()?.title ?? (castMovie() ? displayTitle(castMovie()!) : null) ?? "Now playing";
  // Play needs something to play: after a stop elsewhere there is no title to send.
  const canToggle = () => state()?.playing === true || state()?.movieId != null;

  return (
    <Show
      when={mode() === "remote" && state()}
      fallback={
        <ScreenPicker
          mode={mode()}
          pairingName={pairingName()}
          errorText={errorText()}
          scanning={scanning()}
          devices={phoneStore.devices()}
          pending={pending()}
          onPick={pickScreen}
          onChoose={choose}
        />
      }
    >
      {(current) => (
        <div class={styles.remote}>
          <div class={styles.bar} aria-busy={pending() !== null ? "true" : undefined}>
            <span class={styles.barBack}>
              <IconButton label="Back to library" onClick={() => goBack("/library")}>
                <BackIcon role="button" />
              </IconButton>
            </span>
            <span
              class={styles.dot}
              data-online={tvOnline() ? "" : undefined}
              role="img"
              aria-label={tvOnline() ? "TV online" : "TV offline"}
            />
            <span>Casting · {current().deviceName}</span>
            <Show when={pending() !== null}>
              <Spinner size={14} label="Sending command" />
            </Show>
          </div>
          <div class={styles.art} aria-hidden="true">
            <Show when={castMovie()?.cover}>{(cover) => <img class={styles.cover} src={cover()} alt="" />}</Show>
            <span class={styles.artTitle}>{title()}</span>
          </div>
          <h1 class={styles.heading}>{title()}</h1>
          <p class={styles.mode}>
            {current().mode && current().mode !== "direct" ? modeLabel(current().mode) : "Original quality · no transcode"}
          </p>
          <div class={styles.slider} data-dragging={dragging() ? "" : undefined}>
            <div class={styles.track}>
              <div class={styles.fill} style={{ width: `${fill()}%` }} />
              <div class={styles.knob} style={{ left: `${fill()}%` }} />
              <input
                class={styles.range}
                type="range"
                min="0"
                max="1"
                step="0.001"
                aria-label="Playback position"
                aria-valuetext={formatClock(shownTime())}
                disabled={length() <= 0 || pending() !== null}
                value={dragging() ? (dragFraction() ?? 0) : length() > 0 ? estimated() / length() : 0}
                onPointerDown={(event) => {
                  setDragging(true);
                  setDragFraction(Number(event.currentTarget.value));
                }}
                onInput={(event) => {
                  if (!dragging()) setDragging(true);
                  setDragFraction(Number(event.currentTarget.value));
                }}
                onChange={(event) => release(Number(event.currentTarget.value))}
                onPointerCancel={() => {
                  setDragging(false);
                  setDragFraction(null);
                }}
              />
            </div>
            <div class={styles.times}>
              <span>{formatClock(shownTime())}</span>
              <span>{length() > 0 ? formatClock(length()) : "--:--"}</span>
            </div>
          </div>
          <div class={styles.transport}>
            <IconButton
              label="Rewind 15 seconds"
              variant="outline"
              size="lg"
              disabled={others("seek-back")}
              onClick={() => skip(-skipSeconds)}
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
              disabled={others("toggle") || !canToggle()}
              onClick={toggle}
            >
              {current().playing ? <PauseIcon role="button" /> : <PlayIcon role="button" />}
            </IconButton>
            <IconButton
              label="Forward 15 seconds"
              variant="outline"
              size="lg"
              disabled={others("seek-forward")}
              onClick={() => skip(skipSeconds)}
            >
              <span class={styles.skip}>
                <SkipForwardIcon role="button" />
                <small>15</small>
              </span>
            </IconButton>
          </div>
          <div class={styles.pair}>
            <Button variant="outline" disabled={pending() !== null} onClick={choose}>
              Switch device
            </Button>
            <Button variant="outline" disabled={pending() !== null} onClick={() => navigate("/library", { replace: true })}>
              Back to library
            </Button>
          </div>
          <div class={styles.stop}>
            <Button variant="outline" block successDuration={0} disabled={others("stop")} onClick={stop}>
              <StopIcon size={16} />
              Stop casting
            </Button>
          </div>
          <Show when={errorText() ?? current().streamError}>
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
