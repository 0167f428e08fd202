// Playback on the phone inside the title view: the player descriptor, the playback status and the
// notice, `startPlayback` and `restartPlayback`, the player area and `PhonePlayer` itself.
import { createSignal, onCleanup, onMount, Show, type Accessor, type JSX } from "solid-js";

import { Button, IconButton } from "../kit/button";
import { Spinner } from "../kit/spinner";
import {
  CloseIcon,
  episodeFilePath,
  InfoIcon,
  PlayIcon,
  resumePosition,
  type Episode,
  type Movie,
  type Playability,
} from "../shared";
import { mediaUrl, phoneApi } from "./api";
import { attachHls, preloadHlsPlayer } from "./hlsPlayer";
import styles from "./player.module.css";
import { progressSaver } from "./progress";

export type PlaybackStatus = "starting" | "reconnecting";
export type StartResult = "started" | "failed" | "blocked";

export const statusTexts: Record<PlaybackStatus, string> = {
  starting: "Preparing this file… the first play takes a few seconds.",
  reconnecting: "Reconnecting…",
};

export interface Notice {
  text: string;
  tone: "err";
  where: "play";
}

export interface PlayerDescriptor {
  src: string;
  hls: boolean;
  sessionId?: string;
  at: number;
  episode: number;
  fullscreen: boolean;
}

const missingEpisodeText = "That episode isn't in your library anymore. Rescan the folder and try again.";
const stoppedText = "That stream stopped. Tap to restart.";

const failureTexts: Record<string, string> = {
  sizeLimit: "Playback reached the temporary storage limit. Play again to continue from your saved position.",
  busy: "Your computer is already preparing two videos. Stop one, or try again in a minute.",
  transcodeDisabled: "Your computer is set not to prepare files for phones. Turn that back on in Movanith's settings.",
  notStreamable: "Your computer couldn't prepare this file for your phone.",
  movieNotFound: "That title isn't in your library anymore.",
  episodeNotFound: missingEpisodeText,
  timeout: "Your computer is taking too long to prepare this file. Try again.",
};

/** The one text the phone shows for a failed stream; the server's own words never reach it. */
export function streamErrorText(failure: unknown): string {
  const kind =
    failure !== null && typeof failure === "object" ? (failure as { kind?: unknown }).kind : undefined;
  return (typeof kind === "string" && Object.hasOwn(failureTexts, kind) && failureTexts[kind]) ||
    "This wouldn't start on your phone. Try again in a moment.";
}

/** What the title view lends its playback. */
export interface PlaybackHost {
  currentEpisode: Accessor<Episode | null>;
  selectEpisode: (n: number) => void;
  recordProgress: (movieId: number, episode: number, positionSecs: number) => void;
  /** The merged title and its verdict as the view knows them now. */
  movie: Accessor<Movie | null>;
  verdict: Accessor<Playability | null>;
}

export interface TitlePlayback {
  player: Accessor<PlayerDescriptor | null>;
  status: Accessor<PlaybackStatus | null>;
  notice: Accessor<Notice | null>;
  /** A player or a playback status takes the place of the poster. */
  shown: Accessor<boolean>;
  clearNotice: () => void;
  removePlayer: () => void;
  /** Drops the player, status and notice, and every late answer of what they started. */
  reset: () => void;
  startPlayback: (movie: Movie, verdict: Playability, row?: Episode | null) => Promise<StartResult>;
  restartPlayback: (movie: Movie, verdict: Playability, position: number, episode: number) => Promise<void>;
  onProgress: (seconds: number, episode: number) => void;
  onStreamError: (failure: unknown) => void;
  onFatal: (position: number) => void;
}

function fileOf(movie: Movie, episode: number): string | null {
  return episode === 0 ? movie.path : episodeFilePath(movie, episode);
}

export function createTitlePlayback(host: PlaybackHost): TitlePlayback {
  const [player, setPlayer] = createSignal<PlayerDescriptor | null>(null);
  const [status, setStatus] = createSignal<PlaybackStatus | null>(null);
  const [notice, setNotice] = createSignal<Notice | null>(null);
  let failures = 0;
  // Every reset starts a new generation; answers for an older one change nothing.
  let generation = 0;
  const fail = (text: string) => setNotice({ text, tone: "err", where: "play" });

  const startPlayback = async (movie: Movie, verdict: Playability, row?: Episode | null): Promise<StartResult> => {
    if (status() !== null) return "blocked";
    setNotice(null);
    failures = 0;
    const episodeRow = row ?? host.currentEpisode();
    if (row) host.selectEpisode(row.n);
    const episode = episodeRow?.n ?? 0;
    const at = episodeRow ? (episodeRow.positionSecs ?? 0) : resumePosition(movie, 0);
    const file = fileOf(movie, episode);
    if (file === null) {
      fail(missingEpisodeText);
      return "failed";
    }
    if (verdict === "direct") {
      setPlayer({ src: mediaUrl(file), hls: false, at, episode, fullscreen: true });
      return "started";
    }
    setPlayer(null);
    setStatus("starting");
    const mine = generation;
    try {
      const [info] = await Promise.all([phoneApi.startStream(movie.id, at, episode), preloadHlsPlayer()]);
      if (mine !== generation) return "failed";
      setPlayer({ src: info.playlistUrl, hls: true, sessionId: info.sessionId, at, episode, fullscreen: false });
      return "started";
    } catch (failure) {
      if (mine === generation) fail(streamErrorText(failure));
      return "failed";
    } finally {
      if (mine === generation) setStatus(null);
    }
  };

  const restartPlayback = async (movie: Movie, verdict: Playability, position: number, episode: number) => {
    if (status() !== null) return;
    failures += 1;
    setPlayer(null);
    if (failures >= 2) {
      fail(stoppedText);
      return;
    }
    setStatus("reconnecting");
    const mine = generation;
    try {
      if (verdict === "direct") {
        const file = fileOf(movie, episode);
        if (file === null) throw new Error("no such episode file");
        setPlayer({ src: mediaUrl(file), hls: false, at: position, episode, fullscreen: false });
      } else {
        const info = await phoneApi.startStream(movie.id, position, episode);
        if (mine !== generation) return;
        setPlayer({ src: info.playlistUrl, hls: true, sessionId: info.sessionId, at: position, episode, fullscreen: false });
      }
    } catch (failure) {
      if (mine === generation) fail(streamErrorText(failure));
    } finally {
      if (mine === generation) setStatus(null);
    }
  };

  return {
    player,
    status,
    notice,
    shown: () => player() !== null || status() !== null,
    clearNotice: () => setNotice(null),
    removePlayer: () => setPlayer(null),
    reset: () => {
      generation += 1;
      failures = 0;
      setPlayer(null);
      setStatus(null);
      setNotice(null);
    },
    startPlayback,
    restartPlayback,
    // The player passes its own episode: its last save arrives while it is being removed.
    onProgress: (seconds, episode) => {
      const movie = host.movie();
      if (!movie) return;
      host.recordProgress(movie.id, episode, seconds);
      void phoneApi.updateProgress(movie.id, seconds, episode);
    },
    onStreamError: (failure) => {
      setPlayer(null);
      fail(streamErrorText(failure));
    },
    onFatal: (position) => {
      const movie = host.movie();
      const verdict = host.verdict();
      const descriptor = player();
      if (!movie || verdict === null || !descriptor) return;
      void restartPlayback(movie, verdict, position, descriptor.episode);
    },
  };
}

export interface PhonePlayerProps {
  descriptor: PlayerDescriptor;
  onProgress: (seconds: number) => void;
  onStreamError: (failure: unknown) => void;
  onFatal: (position: number) => void;
}

type FullscreenVideo = HTMLVideoElement & { webkitEnterFullscreen?: () => void };

function askFullscreen(video: FullscreenVideo): void {
  try {
    if (typeof video.webkitEnterFullscreen === "function") video.webkitEnterFullscreen();
    else void video.requestFullscreen?.().catch(() => undefined);
  } catch {
    // A refusal leaves the video inline.
  }
}

/** One player for one descriptor; a new descriptor makes a new player. */
export function PhonePlayer(props: PhonePlayerProps): JSX.Element {
  const descriptor = props.descriptor;
  let video!: HTMLVideoElement;
  let gone = false;
  const [needsTap, setNeedsTap] = createSignal(false);
  const saver = progressSaver((seconds) => {
    if (!gone) props.onProgress(seconds);
  });

  // The stream's timeline starts at 0 at the offset it was prepared from.
  const position = () =>
    descriptor.hls ? descriptor.at + video.currentTime : video.currentTime || descriptor.at;

  const keepAlive = async (): Promise<boolean> => {
    if (!descriptor.sessionId || gone) return true;
    try {
      await phoneApi.streamProgress(descriptor.sessionId, video.currentTime);
      return true;
    } catch (failure) {
      // A request that got no answer is the network's hiccup, not the server's verdict.
      if (failure instanceof Error) return true;
      if (!gone) props.onStreamError(failure);
      return false;
    }
  };

  const fatal = () => {
    void keepAlive().then((alive) => {
      if (alive && !gone) props.onFatal(position());
    });
  };

  const playAttempt = () => {
    let attempt: Promise<void> | undefined;
    try {
      attempt = video.play();
    } catch {
      attempt = Promise.reject(new Error("play refused"));
    }
    Promise.resolve(attempt).then(
      () => {
        if (!gone) setNeedsTap(false);
      },
      () => {
        if (!gone) setNeedsTap(true);
      },
    );
  };

  onMount(() => {
    const interval = descriptor.sessionId ? setInterval(() => void keepAlive(), 5000) : undefined;
    const onPageHide = () => saver.flush(position());
    window.addEventListener("pagehide", onPageHide);
    video.addEventListener("canplay", playAttempt, { once: true });
    let detach: (() => void) | undefined;
    if (descriptor.hls) {
      void attachHls(video, descriptor.src, () => gone, fatal).then((off) => {
        if (gone) off();
        else detach = off;
      });
    } else {
      video.src = descriptor.src;
    }
    if (descriptor.fullscreen) askFullscreen(video);

    onCleanup(() => {
      saver.flush(position());
      gone = true;
      if (interval !== undefined) clearInterval(interval);
      window.removeEventListener("pagehide", onPageHide);
      video.removeEventListener("canplay", playAttempt);
      detach?.();
    });
  });

  return (
    <>
      <video
        ref={video}
        class={styles.video}
        controls
        autoplay
        playsinline
        onLoadedMetadata={() => {
          if (!descriptor.hls && descriptor.at > 0) video.currentTime = descriptor.at;
        }}
        onTimeUpdate={() => saver.update(position())}
        onPause={() => (video.ended ? saver.complete() : saver.flush(position()))}
        onEnded={() => saver.complete()}
        onPlay={() => setNeedsTap(false)}
        onError={fatal}
      />
      <Show when={needsTap()}>
        <div class={styles.tapToPlay}>
          <Button variant="primary" successDuration={0} onClick={playAttempt}>
            <PlayIcon size={16} />
            Tap to play
          </Button>
        </div>
      </Show>
    </>
  );
}

/** The frame above the title's body: the player, or the status while a stream is prepared. */
export function PlayerArea(props: { playback: TitlePlayback }): JSX.Element {
  return (
    <>
      <Show when={props.playback.player()} keyed>
        {(descriptor) => (
          <div class={`${styles.frame} ${styles.playing}`}>
            <PhonePlayer
              descriptor={descriptor}
              onProgress={(seconds) => props.playback.onProgress(seconds, descriptor.episode)}
              onStreamError={props.playback.onStreamError}
              onFatal={props.playback.onFatal}
            />
          </div>
        )}
      </Show>
      <Show when={!props.playback.player() && props.playback.status()}>
        {(status) => (
          <div class={`${styles.frame} ${styles.status}`} role="status" aria-live="polite">
            <span aria-hidden="true">
              <Spinner size={16} />
            </span>
            <span>{statusTexts[status()]}</span>
          </div>
        )}
      </Show>
    </>
  );
}

export function NoticeBanner(props: { notice: Notice; onDismiss: () => void }): JSX.Element {
  return (
    <div class={styles.notice} role="alert">
      <InfoIcon size="inline" />
      <span class={styles.noticeText}>{props.notice.text}</span>
      <IconButton label="Dismiss" size="sm" onClick={props.onDismiss}>
        <CloseIcon size={14} />
      </IconButton>
    </div>
  );
}
