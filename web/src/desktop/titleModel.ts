// The title view's pure parts: the resume episode, the meta line and the facts.
import { episodeLabel, formatRuntime, listEpisodes, type Episode, type Movie } from "../shared";

/** The first episode, in list order, with a saved position other than 0. */
export function resumeEpisode(movie: Movie): Episode | null {
  return listEpisodes(movie)?.find((episode) => !!episode.positionSecs) ?? null;
}

export function resolutionLabel(width?: number | null, height?: number | null): string {
  if (!width || !height) return "";
  if (height >= 2160) return "4K";
  if (height >= 1080) return "1080P";
  if (height >= 720) return "720P";
  return `${width} × ${height}`;
}

export function titleMeta(movie: Movie): string {
  const episodes = listEpisodes(movie);
  const series = movie.childrenJson != null || movie.isSeries === true;
  return [
    movie.year ? String(movie.year) : "",
    series ? "Series" : "Movie",
    episodes ? `${episodes.length} episodes` : formatRuntime(movie.duration),
    movie.audioLang ?? "",
  ]
    .filter((part) => part !== "")
    .join(" · ");
}

export function titleFacts(movie: Movie): Array<[string, string]> {
  const facts: Array<[string, string]> = [
    ["Duration", formatRuntime(movie.duration)],
    ["Container", (movie.container ?? "").toUpperCase()],
    ["Video", (movie.videoCodec ?? "").toUpperCase()],
    ["Resolution", movie.resolution || resolutionLabel(movie.width, movie.height)],
  ];
  return facts.filter(([, value]) => value !== "");
}

/** The primary action's label, given whether this title is cast and whether it plays. */
export function primaryLabel(movie: Movie, cast: { here: boolean; playing: boolean }): string {
  if (cast.here) return cast.playing ? "Pause on TV" : "Resume on TV";
  const resume = resumeEpisode(movie);
  return resume ? `Resume ${episodeLabel(resume.n)} on TV` : "Play on TV";
}

export function seriesNote(movie: Movie): string {
  const resume = resumeEpisode(movie);
  const lead = resume
    ? `Play on TV picks up at ${episodeLabel(resume.n)}.`
    : "Play on TV starts this series.";
  return `${lead} Choosing a single episode here isn't available yet.`;
}
