// Playability guess, episodes and resume positions over the shared `Movie` record.
import type { Episode, Movie, PlaybackProgress, Playability } from "./types";

/** The page's guess of the core's verdict until the real one arrives. */
export function guessPlayability(movie: Movie): Playability {
  if (movie.playability) return movie.playability;
  if (movie.childrenJson != null) return "transcode";
  const codec = (movie.videoCodec ?? "").toUpperCase();
  if (codec.includes("HEVC") || codec.includes("H.265")) return "transcode";
  const path = movie.relativePath;
  const extension = path.slice(path.lastIndexOf(".") + 1).toLowerCase();
  if (["mp4", "m4v", "mov", "webm"].includes(extension)) return "direct";
  if (codec.includes("H.264") || codec.includes("AVC")) return "remux";
  return "transcode";
}

/** The episode files of `childrenJson`, or null when it is absent or not a list of texts. */
function childEntries(movie: Movie): string[] | null {
  if (movie.childrenJson == null) return null;
  let parsed: unknown;
  try {
    parsed = JSON.parse(movie.childrenJson);
  } catch {
    return null;
  }
  if (!Array.isArray(parsed) || !parsed.every((entry) => typeof entry === "string")) return null;
  return parsed as string[];
}

function progressRows(movie: Movie, episode: number): PlaybackProgress[] {
  return (movie.progress ?? []).filter((row) => row.episode === episode);
}

export function listEpisodes(movie: Movie): Episode[] | null {
  let episodes: Episode[];
  if (movie.episodes) {
    episodes = movie.episodes;
  } else {
    const entries = childEntries(movie);
    if (!entries) return null;
    episodes = entries.map((entry, index) => ({
      n: index + 1,
      title: entry.slice(entry.lastIndexOf("/") + 1),
    }));
  }
  return episodes.map((episode) => {
    if (episode.positionSecs !== undefined || episode.n < 1) return episode;
    const row = progressRows(movie, episode.n)[0];
    return row ? { ...episode, positionSecs: row.positionSecs } : episode;
  });
}

/** Of the started episodes, the one saved last; ties keep list order. */
export function lastWatchedEpisode(movie: Movie): Episode | null {
  let best: Episode | null = null;
  let bestTime = -Infinity;
  for (const episode of listEpisodes(movie) ?? []) {
    if (!((episode.positionSecs ?? 0) > 0)) continue;
    const time = Math.max(0, ...progressRows(movie, episode.n).map((row) => row.updatedAt));
    if (time > bestTime) {
      best = episode;
      bestTime = time;
    }
  }
  return best;
}

/** The newest saved position above 0 of an episode (0 = the single file), else 0. */
export function resumePosition(movie: Movie, episode = 0): number {
  let newest: PlaybackProgress | null = null;
  for (const row of progressRows(movie, episode)) {
    if (row.positionSecs > 0 && (!newest || row.updatedAt > newest.updatedAt)) newest = row;
  }
  return newest ? newest.positionSecs : 0;
}

/** A copy of the movie with the episode's progress row replaced; the input stays unchanged. */
export function withProgress(
  movie: Movie,
  episode: number,
  positionSecs: number,
  updatedAt: number = Math.floor(Date.now() / 1000),
): Movie {
  const progress = (movie.progress ?? []).filter((row) => row.episode !== episode);
  progress.push({ episode, positionSecs, updatedAt });
  progress.sort((a, b) => a.episode - b.episode);
  return { ...movie, progress };
}

/** The absolute path of episode n (from 1), or null when the title has no such entry. */
export function episodeFilePath(movie: Movie, n: number): string | null {
  if (movie.childrenJson == null || !(n >= 1)) return null;
  const entry = childEntries(movie)?.[n - 1];
  if (entry === undefined) return null;
  const isSeparator = (c: string | undefined) => c === "/" || c === "\\";
  const joined = isSeparator(movie.path.at(-1)) || isSeparator(entry[0]);
  return `${movie.path}${joined ? "" : "/"}${entry}`;
}
