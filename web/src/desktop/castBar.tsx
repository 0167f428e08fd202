// The bar at the bottom that shows what is being cast, with resume or pause and stop.
import { createSignal, Show, type JSX } from "solid-js";

import { Button, IconButton } from "../kit";
import { PauseIcon, PlayIcon, StopIcon } from "../shared";
import { castPositionText } from "./castModel";
import { applyCastState, goTo, showCastError } from "./core";
import { dataLayer } from "./dataLayer";
import { pageStore } from "./store";
import styles from "./cast.module.css";

export function CastBar(): JSX.Element {
  const [action, setAction] = createSignal<"toggle" | "stop" | null>(null);
  const state = () => pageStore.castState();
  const shown = () => !!state()?.title;
  const movie = () => {
    const id = state()?.movieId;
    return id == null ? undefined : pageStore.movies().find((entry) => entry.id === id);
  };
  const errorMode = () => pageStore.castError() !== null && !pageStore.castOpen();

  const run = async (kind: "toggle" | "stop", command: (deviceId: string) => Promise<unknown>) => {
    const current = state();
    const deviceId = current?.deviceId;
    if (!deviceId || action() !== null) return;
    setAction(kind);
    try {
      applyCastState(await command(deviceId));
    } catch (failure) {
      showCastError(failure, current.deviceName);
      throw failure;
    } finally {
      setAction(null);
    }
  };

  const toggle = () => {
    const current = state();
    if (!current?.deviceId || action() !== null) return undefined;
    if (!current.playing && current.movieId == null) return undefined;
    return run("toggle", (deviceId) =>
      current.playing
        ? dataLayer.castPause(deviceId)
        : // A paused cast resumes the episode it was playing.
          dataLayer.castPlay(deviceId, current.movieId!, current.episode ?? 0),
    );
  };
  const stop = () => {
    if (!state()?.deviceId || action() !== null) return undefined;
    return run("stop", (deviceId) => dataLayer.castStop(deviceId));
  };

  return (
    <div class={styles.bar} data-shown={shown() ? "" : undefined} aria-hidden={shown() ? undefined : "true"} inert={shown() ? undefined : true}>
      <button
        type="button"
        class={styles.cover}
        aria-label={`Open ${state()?.title ?? ""}`}
        disabled={state()?.movieId == null}
        onClick={() => goTo(`/movie/${state()!.movieId}`)}
      >
        <Show when={movie()?.cover}>{(cover) => <img src={cover()} alt="" />}</Show>
      </button>
      <span class={styles.barTitle}>
        {state()?.title}
        <Show when={state()?.deviceName}>
          <span class={styles.barDevice}> · {state()?.deviceName}</span>
        </Show>
      </span>
      <Show
        when={!errorMode()}
        fallback={
          <>
            <span class={styles.barError} role="alert" title={pageStore.castError() ?? ""}>
              {pageStore.castError()}
            </span>
            <Button variant="outline" size="sm" disabled={action() === "toggle"} onClick={stop}>
              Stop
            </Button>
          </>
        }
      >
        <span class={styles.position}>{castPositionText(pageStore.castPosition(), movie()?.duration)}</span>
        <IconButton
          label={state()?.playing ? "Pause" : "Resume"}
          size="sm"
          disabled={action() === "stop"}
          onClick={toggle}
        >
          <Show when={state()?.playing} fallback={<PlayIcon size={16} />}>
            <PauseIcon size={16} />
          </Show>
        </IconButton>
        <IconButton label="Stop" size="sm" disabled={action() === "toggle"} onClick={stop}>
          <StopIcon size={16} />
        </IconButton>
      </Show>
    </div>
  );
}
