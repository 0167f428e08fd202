// Playback on the phone inside the title view: the player descriptor, the playback status and the
// notice, `startPlayback`, and the player area above the title's body.
import { createSignal, Show, type Accessor, type JSX } from "solid-js";

import { IconButton } from "../kit";
import { CloseIcon, episodeFilePath, InfoIcon, resumePosition, type Episode, type Movie, type Playability } from "../shared";
import { mediaUrl } from "./api";
import styles from "./player.module.css";

export type PlaybackStatus = "starting" | "reconnecting";
export type StartResult = "started" | "failed" | "blocked";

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

/** What the title view lends its playback. */
export interface PlaybackHost {
  currentEpisode: Accessor<Episode | null>;
  selectEpisode: (n: number) => void;
  recordProgress: (movieId: number, episode: number, positionSecs: number) => void;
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
}

const missingEpisodeText = "That episode isn't in your library anymore. Rescan the folder and try again.";

export function createTitlePlayback(host: PlaybackHost): TitlePlayback {
  const [player, setPlayer] = createSignal<PlayerDescriptor | null>(null);
  const [status, setStatus] = createSignal<PlaybackStatus | null>(null);
  const [notice, setNotice] = createSignal<Notice | null>(null);
  const fail = (text: string) => setNotice({ text, tone: "err", where: "play" });

  const startPlayback = async (movie: Movie, verdict: Playability, row?: Episode | null): Promise<StartResult> => {
    if (status() !== null) return "blocked";
    setNotice(null);
    const episodeRow = row ?? host.currentEpisode();
    if (row) host.selectEpisode(row.n);
    const episode = episodeRow?.n ?? 0;
    const at = episodeRow ? (episodeRow.positionSecs ?? 0) : resumePosition(movie, 0);
    const file = episode === 0 ? movie.path : episodeFilePath(movie, episode);
    if (file === null) {
      fail(missingEpisodeText);
      return "failed";
    }
    if (verdict === "direct") {
      setPlayer({ src: mediaUrl(file), hls: false, at, episode, fullscreen: true });
      return "started";
    }
    fail("This wouldn't start on your phone. Try again in a moment.");
    return "failed";
  };

  return {
    player,
    status,
    notice,
    shown: () => player() !== null || status() !== null,
    clearNotice: () => setNotice(null),
    removePlayer: () => setPlayer(null),
    reset: () => {
      setPlayer(null);
      setStatus(null);
      setNotice(null);
    },
    startPlayback,
  };
}

/** The frame above the title's body: the player, or the status while a stream is prepared. */
export function PlayerArea(props: { playback: TitlePlayback }): JSX.Element {
  return (
    <Show when={props.playback.player()}>
      {(descriptor) => (
        <div class={styles.frame}>
          <video class={styles.video} src={descriptor().src} controls autoplay playsinline />
        </div>
      )}
    </Show>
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
