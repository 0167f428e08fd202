// One title: its meta lines, episodes, the cast and play buttons, and the player above them.
import {
  createComputed,
  createEffect,
  createMemo,
  createResource,
  createSignal,
  For,
  Match,
  on,
  Show,
  Switch,
  untrack,
  type JSX,
} from "solid-js";

import { Button } from "../kit/button";
import { Spinner } from "../kit/spinner";
import {
  BackIcon,
  episodeLabel,
  formatClock,
  formatRuntime,
  lastWatchedEpisode,
  listEpisodes,
  PlayIcon,
  resumePosition,
  withProgress,
  type Episode,
  type Movie,
  type Playability,
} from "../shared";
import { phoneApi } from "./api";
import { goBack, markOffline, markOnline, navigate } from "./core";
import { displayTitle, isSeries } from "./library";
import { Unreachable } from "./offline";
import { createTitlePlayback, NoticeBanner, PlayerArea } from "./player";
import { phoneStore } from "./store";
import styles from "./title.module.css";

type TitleState =
  | { kind: "loading" }
  | { kind: "present"; movie: Movie }
  | { kind: "missing" }
  | { kind: "failed" };

interface LocalProgress {
  movieId: number;
  episode: number;
  positionSecs: number;
  updatedAt: number;
}

interface Target {
  movieId: number;
  episode: number;
}

const sameTarget = (a: Target | null, b: Target | null) =>
  a === b || (a !== null && b !== null && a.movieId === b.movieId && a.episode === b.episode);

export function metaLines(movie: Movie, episodes: readonly Episode[]): [string, string] {
  const first = [isSeries(movie) ? "Series" : "Movie"];
  if (episodes.length > 0) first.push(`${episodes.length} episodes`);
  else if (formatRuntime(movie.duration)) first.push(formatRuntime(movie.duration));
  const second = [movie.container, movie.videoCodec].filter((part): part is string => Boolean(part));
  return [first.join(" · "), second.join(" · ")];
}

export function resumeLabel(movie: Movie, current: Episode | null): string {
  if (current) {
    const at = current.positionSecs ?? 0;
    return at > 0 ? `Resume ${episodeLabel(current.n)} · ${formatClock(at)}` : `Play ${episodeLabel(current.n)}`;
  }
  const at = resumePosition(movie, 0);
  return at > 0 ? `Resume ${formatClock(at)}` : "Play";
}

export function PhoneTitleView(props: { id: number }): JSX.Element {
  const [title, setTitle] = createSignal<TitleState>({ kind: "loading" });
  const [selected, setSelected] = createSignal<number | null>(null);
  const [autoplay, setAutoplay] = createSignal<number | null>(null);
  const [local, setLocal] = createSignal<Record<string, LocalProgress>>({});

  let request = 0;
  // A retry keeps the failure block, whose button shows the request running and takes no
  // second tap until it has ended.
  const loadTitle = (id: number, retry = false) => {
    const mine = ++request;
    if (!retry) setTitle({ kind: "loading" });
    return phoneApi.queryMovie(id).then(
      (movie) => {
        if (mine !== request) return;
        markOnline();
        setTitle(movie ? { kind: "present", movie } : { kind: "missing" });
      },
      () => {
        if (mine !== request) return;
        markOffline();
        setTitle({ kind: "failed" });
      },
    );
  };

  const merged = createMemo((): Movie | null => {
    const state = title();
    if (state.kind !== "present") return null;
    let movie = state.movie;
    for (const row of Object.values(local())) {
      if (row.movieId === movie.id) movie = withProgress(movie, row.episode, row.positionSecs, row.updatedAt);
    }
    return movie;
  });
  const episodes = createMemo(() => {
    const movie = merged();
    return movie ? (listEpisodes(movie) ?? []) : [];
  });
  const current = createMemo((): Episode | null => {
    const list = episodes();
    const movie = merged();
    if (!movie || list.length === 0) return null;
    const chosen = list.find((episode) => episode.n === selected());
    if (chosen) return chosen;
    const last = lastWatchedEpisode(movie);
    return list.find((episode) => episode.n === last?.n) ?? list[0] ?? null;
  });
  const target = createMemo(
    (): Target | null => {
      const movie = merged();
      return movie ? { movieId: movie.id, episode: current()?.n ?? 0 } : null;
    },
    null,
    { equals: sameTarget },
  );
  const [verdict, { refetch: recheck }] = createResource(target, (t) => phoneApi.playability(t.movieId, t.episode));
  const knownVerdict = (): Playability | null => (verdict.state === "ready" ? verdict() : null);

  const playback = createTitlePlayback({
    movie: merged,
    verdict: knownVerdict,
    currentEpisode: current,
    selectEpisode: setSelected,
    recordProgress: (movieId, episode, positionSecs) =>
      setLocal((rows) => ({
        ...rows,
        [`${movieId}:${episode}`]: { movieId, episode, positionSecs, updatedAt: Math.floor(Date.now() / 1000) },
      })),
  });

  // A new id starts the view afresh: nothing of the previous title survives, late answers included.
  // The title is asked for as the view is made, so that the request overlaps drawing it.
  createComputed(
    on(
      () => props.id,
      (id) => {
        playback.reset();
        setSelected(null);
        setAutoplay(null);
        setLocal({});
        void loadTitle(id);
      },
    ),
  );

  // A tapped episode starts on the phone as soon as its verdict is known.
  createEffect(() => {
    const wanted = autoplay();
    const episode = current();
    const known = knownVerdict();
    const movie = merged();
    if (wanted === null || episode?.n !== wanted || known === null || movie === null) return;
    setAutoplay(null);
    untrack(() => void playback.startPlayback(movie, known, episode));
  });

  const tapEpisode = (episode: Episode) => {
    if (playback.status() !== null) return;
    playback.removePlayer();
    playback.clearNotice();
    setSelected(episode.n);
    setAutoplay(episode.n);
  };

  const cast = () => {
    playback.clearNotice();
    const wanted = target();
    if (!wanted) return;
    phoneStore.setPendingCast({ movieId: wanted.movieId, episode: wanted.episode });
    navigate("/remote");
  };

  const play = async () => {
    const movie = merged();
    const known = knownVerdict();
    if (verdict.error) {
      recheck();
      return;
    }
    if (!movie || known === null) return;
    if ((await playback.startPlayback(movie, known)) === "failed") throw new Error("playback did not start");
  };

  return (
    <div class={styles.view}>
      <div class={styles.back}>
        <Button variant="ghost" size="sm" onClick={() => goBack("/library")}>
          <BackIcon size={16} />
          Library
        </Button>
      </div>
      <Switch>
        <Match when={title().kind === "missing"}>
          <p class={`${styles.caption} ${styles.missing}`}>We couldn't find that title.</p>
        </Match>
        <Match when={title().kind === "failed"}>
          <Unreachable onRetry={() => loadTitle(props.id, true)} />
        </Match>
        <Match when={merged()}>
          {(movie) => {
            const lines = () => metaLines(movie(), episodes());
            return (
              <>
                <PlayerArea playback={playback} />
                <div class={styles.body}>
                  <div class={styles.scroll}>
                    <div class={styles.head}>
                      <Show when={!playback.shown()}>
                        <div class={styles.poster}>
                          <Show when={movie().cover}>{(cover) => <img class={styles.posterImage} src={cover()} alt="" />}</Show>
                          <span class={styles.posterTitle}>{displayTitle(movie())}</span>
                        </div>
                      </Show>
                      <div class={styles.heading}>
                        <h1 class={styles.name}>{displayTitle(movie())}</h1>
                        <p class={styles.meta}>
                          {lines()[0]}
                          <Show when={lines()[1] !== ""}>
                            <br />
                            {lines()[1]}
                          </Show>
                        </p>
                      </div>
                    </div>
                    <Show when={episodes().length > 0}>
                      <h2 class={styles.season}>Season 1</h2>
                      <ul class={styles.episodes}>
                        <For each={episodes()}>
                          {(episode) => (
                            <li>
                              <button
                                type="button"
                                class={styles.episode}
                                aria-pressed={current()?.n === episode.n ? "true" : "false"}
                                disabled={playback.status() !== null}
                                onClick={() => tapEpisode(episode)}
                              >
                                <span class={styles.episodeLabel}>{episodeLabel(episode.n)}</span>
                                <span class={styles.episodeTitle}>{episode.title || episodeLabel(episode.n)}</span>
                              </button>
                            </li>
                          )}
                        </For>
                      </ul>
                    </Show>
                  </div>
                  <div class={styles.actions}>
                    <Button variant="primary" size="lg" block onClick={cast}>
                      {phoneStore.castState()?.deviceName ? `Cast to ${phoneStore.castState()!.deviceName}` : "Cast to a TV"}
                    </Button>
                    <Button
                      variant="link"
                      class={styles.play}
                      successDuration={0}
                      disabled={playback.status() !== null || verdict.loading}
                      onClick={play}
                    >
                      <Switch
                        fallback={
                          <>
                            <PlayIcon size={16} />
                            {resumeLabel(movie(), current())}
                          </>
                        }
                      >
                        <Match when={verdict.loading}>
                          <span aria-hidden="true">
                            <Spinner size={14} />
                          </span>
                          Checking playback…
                        </Match>
                        <Match when={verdict.error}>Couldn't check playback · Try again</Match>
                      </Switch>
                    </Button>
                    <Show when={playback.notice()}>
                      {(notice) => <NoticeBanner notice={notice()} onDismiss={playback.clearNotice} />}
                    </Show>
                    <p class={styles.caption}>Plays on this phone</p>
                    <Show when={knownVerdict() !== null && knownVerdict() !== "direct"}>
                      <p class={styles.caption}>
                        {[movie().container, movie().videoCodec, "Converted for your phone"].filter(Boolean).join(" · ")}
                      </p>
                    </Show>
                  </div>
                </div>
              </>
            );
          }}
        </Match>
      </Switch>
    </div>
  );
}
