// The system's JSON records as the pages receive them (camelCase keys, unchanged).

export type Playability = "direct" | "remux" | "transcode";

export interface PlaybackProgress {
  /** 0 for the file of a single-file title, n ≥ 1 for episode n. */
  episode: number;
  positionSecs: number;
  /** Unix seconds. */
  updatedAt: number;
}

/** One episode of a title, as listed by `listEpisodes`. */
export interface Episode {
  n: number;
  title: string;
  lengthSecs?: number;
  watched?: boolean;
  positionSecs?: number;
}

export interface Movie {
  id: number;
  title: string | null;
  relativePath: string;
  placeId: number;
  path: string;
  duration: number | null;
  cover: string | null;
  childrenJson: string | null;
  addedAt: number;
  container: string | null;
  videoCodec: string | null;
  audioCodec?: string | null;
  width?: number | null;
  height?: number | null;
  playability?: Playability | null;
  progress?: PlaybackProgress[];
  // Presentation fields that only sample records carry.
  gradient?: string;
  year?: number;
  isSeries?: boolean;
  resolution?: string;
  sizeBytes?: number;
  audioLang?: string;
  tags?: string[];
  episodes?: Episode[];
  synopsis?: string;
}

export interface PlaceRow {
  id: number;
  path: string;
  name: string | null;
}

export interface RefreshSummary {
  added: number[];
  removed: number[];
  updated: number[];
}

export type CastProtocol = "dlna" | "chromecast" | "airplay";

export interface CastCapabilities {
  pause: boolean;
  seek: boolean;
  volume: boolean;
}

export interface CastDevice {
  id: string;
  name: string;
  protocol: CastProtocol;
  address: string;
  capabilities: CastCapabilities;
  online: boolean;
  /** Only in sample data. */
  note?: string;
}

export interface CastState {
  deviceId: string | null;
  deviceName: string | null;
  movieId: number | null;
  episode: number;
  title: string | null;
  playing: boolean;
  positionSecs: number;
  volume: number;
  mode: Playability | null;
  streamError: string | null;
}
