// The page of one title: poster, facts, episodes, source file and its cast actions.
import { createEffect, createSignal, For, on, onMount, Show, type JSX } from "solid-js";

import { Button } from "../kit";
import {
  CheckIcon,
  episodeLabel,
  formatDate,
  formatRuntime,
  formatSize,
  formatTimeLeft,
  listEpisodes,
  PauseIcon,
  PlayIcon,
  type Movie,
} from "../shared";
import { BackLink } from "./backLink";
import { useContentArea } from "./contentArea";
import { applyCastState, showCastError } from "./core";
import { dataLayer } from "./dataLayer";
import { pageStore } from "./store";
import {
  primaryLabel,
  resumeEpisode,
  seriesNote,
  titleFacts,
  titleMeta,
} from "./titleModel";
import styles from "./title.module.css";

const fallbackGradient = "linear-gradient(165deg,#23486A,#0D1B2E)";

type Loaded = { state: "loading" } | { state: "found"; movie: Movie } | { state: "missing" };

function BackToLibrary(): JSX.Element {
  return <BackLink path="/library">Back to library</BackLink>;
}

export function TitleView(props: { id: number }): JSX.Element {
  const contentArea = useContentArea();
  const [loaded, setLoaded] = createSignal<Loaded>({ state: "loading" });
  const [running, setRunning] = createSignal<"play" | "stop" | null>(null);

  onMount(() => {
    const area = contentArea();
    if (area) area.scrollTop = 0;
  });

  // A new id loads again; answers for an id the view has left are dropped.
  let request = 0;
  createEffect(
    on(
      () => props.id,
      (id) => {
        const mine = ++request;
        setLoaded({ state: "loading" });
        if (!Number.isSafeInteger(id) || id < 1) {
          setLoaded({ state: "missing" });
          return;
        }
        dataLayer.playability(id).catch(() => undefined);
        dataLayer.queryMovie(id).then(
          (movie) => {
            if (mine === request) setLoaded(movie ? { state: "found", movie } : { state: "missing" });
          },
          () => {
            if (mine === request) setLoaded({ state: "missing" });
          },
        );
      },
    ),
  );

  return (
    <Show when={loaded().state !== "loading"}>
      <Show
        when={(() => {
          const current = loaded();
          return current.state === "found" ? current.movie : null;
        })()}
        fallback={
          <div class={styles.notFound}>
            <BackToLibrary />
            <p class={styles.dim}>We couldn't find that title.</p>
          </div>
        }
      >
        {(movie) => <TitleContent movie={movie()} running={running()} setRunning={setRunning} />}
      </Show>
    </Show>
  );
}

function TitleContent(props: {
  movie: Movie;
  running: "play" | "stop" | null;
  setRunning: (action: "play" | "stop" | null) => void;
}): JSX.Element {
  const cast = () => pageStore.castState();
  const castHere = () => {
    const state = cast();
    return !!state && state.movieId === props.movie.id && !!state.title;
  };
  const playingHere = () => castHere() && cast()!.playing;
  const episodes = () => listEpisodes(props.movie);
  const resume = () => resumeEpisode(props.movie);
  const facts = () => titleFacts(props.movie);

  const runCast = async (action: "play" | "stop", command: () => Promise<unknown>) => {
    props.setRunning(action);
    try {
      applyCastState(await command());
    } catch (failure) {
      showCastError(failure, cast()?.deviceName);
      pageStore.setCastOpen(true);
      throw failure;
    } finally {
      props.setRunning(null);
    }
  };

  const primary = () => {
    if (props.running) return undefined;
    const state = cast();
    const deviceId = state?.deviceId;
    if (!deviceId) {
      pageStore.setPendingCast(props.movie.id);
      pageStore.setCastOpen(true);
      return undefined;
    }
    const id = props.movie.id;
    return runCast("play", () => {
      if (castHere() && state.playing) return dataLayer.castPause(deviceId);
      // Resuming a paused cast keeps its episode; a new cast starts the announced episode.
      const episode = castHere() ? state.episode : (resume()?.n ?? 0);
      return dataLayer.castPlay(deviceId, id, episode);
    });
  };

  const stop = () => {
    if (props.running) return undefined;
    const deviceId = cast()?.deviceId;
    if (!deviceId) return undefined;
    return runCast("stop", () => dataLayer.castStop(deviceId));
  };

  const sourceLine = () =>
    [
      props.movie.relativePath,
      props.movie.sizeBytes !== undefined ? ` · ${formatSize(props.movie.sizeBytes)}` : "",
      props.movie.addedAt ? ` · Added ${formatDate(props.movie.addedAt)}` : "",
    ].join("");

  return (
    <div class={styles.view}>
      <div class={styles.posterColumn}>
        <div
          class={styles.poster}
          style={{ background: props.movie.gradient ?? fallbackGradient }}
        >
          <Show
            when={props.movie.cover}
            fallback={<span class={styles.posterTitle}>{props.movie.title ?? props.movie.relativePath}</span>}
          >
            {(cover) => <img src={cover()} alt="" />}
          </Show>
        </div>
      </div>
      <div class={styles.info}>
        <BackToLibrary />
        <h1 class={styles.heading}>{props.movie.title ?? props.movie.relativePath}</h1>
        <p class={styles.meta}>{titleMeta(props.movie)}</p>
        <Show when={(props.movie.tags ?? []).length > 0}>
          <div class={styles.tags}>
            <For each={props.movie.tags}>{(tag) => <span class={styles.tag}>{tag}</span>}</For>
          </div>
        </Show>
        <Show when={props.movie.synopsis}>
          <p class={styles.synopsis}>{props.movie.synopsis}</p>
        </Show>
        <div class={styles.actions}>
          <Button
            variant="primary"
            successDuration={0}
            disabled={props.running === "stop"}
            onClick={primary}
          >
            <Show when={playingHere()} fallback={<PlayIcon size={16} />}>
              <PauseIcon size={16} />
            </Show>
            {primaryLabel(props.movie, { here: castHere(), playing: playingHere() })}
          </Button>
          <Button variant="link" onClick={() => pageStore.setQrOpen(true, `#/movie/${props.movie.id}`)}>
            Watch on your phone
          </Button>
          <Show when={castHere()}>
            <Button
              variant="ghost"
              successDuration={0}
              disabled={props.running === "play"}
              onClick={stop}
            >
              Stop casting
            </Button>
          </Show>
        </div>
        <Show when={castHere()}>
          <div class={styles.casting}>
            <span class={styles.castingLine}>
              <span class={styles.dot} aria-hidden="true" />
              Casting · {cast()?.deviceName || "TV"}
            </span>
            <span class={styles.dim}>
              {cast()?.mode === "transcode" ? "Transcodes on demand" : "Original quality · no transcode"}
            </span>
          </div>
        </Show>
        <Show when={facts().length > 0}>
          <div class={styles.facts}>
            <For each={facts()}>
              {([label, value]) => (
                <div class={styles.fact}>
                  <span class={styles.label}>{label}</span>
                  <span>{value}</span>
                </div>
              )}
            </For>
          </div>
        </Show>
        <Show when={episodes()}>
          {(list) => (
            <section class={styles.series} aria-label="Episodes">
              <p class={styles.label}>Season 1 · {list().length} episodes</p>
              <p class={styles.dim}>{seriesNote(props.movie)}</p>
              <div class={styles.episodes}>
                <For each={list()}>
                  {(episode) => (
                    <div class={styles.episode} data-current={episode.positionSecs ? "" : undefined}>
                      <span class={styles.episodeLabel}>{episodeLabel(episode.n)}</span>
                      <span class={styles.episodeTitle}>{episode.title || episodeLabel(episode.n)}</span>
                      <Show when={formatRuntime(episode.lengthSecs)}>
                        <span class={styles.episodeLabel}>{formatRuntime(episode.lengthSecs)}</span>
                      </Show>
                      <Show when={episode.watched || formatTimeLeft(episode.positionSecs, episode.lengthSecs)}>
                        <span class={styles.episodeCorner}>
                          <Show when={episode.watched}>
                            <CheckIcon size={13} />
                          </Show>
                          {formatTimeLeft(episode.positionSecs, episode.lengthSecs)}
                        </span>
                      </Show>
                    </div>
                  )}
                </For>
              </div>
            </section>
          )}
        </Show>
        <div class={styles.source}>
          <span class={styles.label}>Source file</span>
          <span class={styles.sourceLine} title={sourceLine()}>
            {sourceLine()}
          </span>
        </div>
      </div>
    </div>
  );
}

