// The development library a page shows when it runs outside the program.
import type { CastDevice, CastState, Episode, Movie, PlaceRow } from "./types";

export const samplePlaces: PlaceRow[] = [
  { id: 1, path: "/Volumes/Movies", name: "Movies" },
  { id: 2, path: "/Users/sample/Downloads", name: "Downloads" },
];

export const sampleEpisodes: Episode[] = [
  { n: 1, title: "Polar Night", lengthSecs: 3120, watched: true },
  { n: 2, title: "The Letter", lengthSecs: 2940, watched: true },
  { n: 3, title: "Unclaimed", lengthSecs: 3300, watched: true },
  { n: 4, title: "The Night the Light Went Out", lengthSecs: 3480, positionSecs: 2086 },
  { n: 5, title: "The Man from the South", lengthSecs: 3060 },
  { n: 6, title: "Under the Ice", lengthSecs: 3240 },
  { n: 7, title: "The Signature", lengthSecs: 3000 },
  { n: 8, title: "The Lighthouse", lengthSecs: 3780 },
];

const seriesTitle = "Northern Light";

// [title, year, minutes (none for the series), colours, kind]
const catalogue: Array<[string, number, number | null, [string, string], "" | "HEVC" | "series"]> = [
  ["Interstellar", 2014, 169, ["#2B3568", "#141B3C"], ""],
  ["Blade Runner 2049", 2017, 163, ["#5A2740", "#2A1020"], "HEVC"],
  [seriesTitle, 2024, null, ["#1E4D4A", "#0E2422"], "series"],
  ["Dune: Part Two", 2024, 166, ["#6E4A22", "#2E1D0C"], ""],
  ["Spirited Away", 2001, 125, ["#4A2E68", "#1E1230"], ""],
  ["Chungking Express", 1994, 103, ["#33456E", "#131B31"], ""],
  ["Zootopia", 2016, 108, ["#2E5230", "#122413"], ""],
  ["Oppenheimer", 2023, 180, ["#6E3226", "#2A130D"], ""],
  ["The Grand Budapest Hotel", 2014, 99, ["#3E4A5E", "#161D28"], ""],
  ["La La Land", 2016, 128, ["#68304A", "#280F1E"], ""],
  ["Your Name", 2016, 106, ["#1F3E68", "#0C1830"], ""],
  ["Incendies", 2010, 132, ["#7A6A3A", "#2E2712"], ""],
];

// Pure (annotated so): a page that uses none of the sample data ships none of it.
const firstAddedAt = /* @__PURE__ */ Date.UTC(2026, 6, 2) / 1000;

export const sampleMovies: Movie[] = /* @__PURE__ */ catalogue.map(([title, year, minutes, colours, kind], k) => {
  const isSeries = kind === "series";
  const relativePath = isSeries ? `${title}.S01.1080P` : `${title}.${year}.1080P.mkv`;
  const episodeFiles = sampleEpisodes.map(
    (episode) => `${relativePath}/EP${String(episode.n).padStart(2, "0")}.mkv`,
  );
  const movie: Movie = {
    id: k + 1,
    title,
    relativePath,
    placeId: 1,
    path: `/Volumes/Movies/${relativePath}`,
    duration: minutes === null ? null : minutes * 60,
    cover: null,
    childrenJson: isSeries ? JSON.stringify(episodeFiles) : null,
    addedAt: firstAddedAt - k * 86400,
    container: "MKV",
    videoCodec: kind === "" ? "H.264" : "HEVC",
    gradient: `linear-gradient(160deg,${colours[0]},${colours[1]})`,
    year,
    isSeries,
    resolution: "1080P",
    sizeBytes: isSeries ? 24_600_000_000 : (minutes ?? 0) * 120_000_000,
  };
  if (isSeries) {
    Object.assign(movie, {
      audioLang: "Norwegian",
      tags: ["Mystery", "Nordic", "In progress"],
      episodes: sampleEpisodes,
      synopsis:
        "On the 41st day of polar night, a lighthouse keeper receives an unsigned letter. " +
        "Everyone in town swears they didn't write it — and every one of them knows exactly " +
        "what it says.",
    });
  }
  return movie;
});

const dlnaAddress = "http://192.168.1.10:8200/desc.xml";

export const sampleDevices: CastDevice[] = [
  {
    id: `dlna:${dlnaAddress}`,
    name: "Living Room TV · LG C3",
    protocol: "dlna",
    address: dlnaAddress,
    capabilities: { pause: true, seek: true, volume: true },
    online: true,
    note: "Frequent",
  },
  {
    id: "chromecast:192.168.1.22:8009",
    name: "Bedroom Chromecast",
    protocol: "chromecast",
    address: "192.168.1.22:8009",
    capabilities: { pause: true, seek: true, volume: true },
    online: true,
  },
  {
    id: "airplay:192.168.1.30:7000",
    name: "Apple TV 4K",
    protocol: "airplay",
    address: "192.168.1.30:7000",
    capabilities: { pause: true, seek: true, volume: false },
    online: false,
  },
];

export const sampleCastState: CastState = {
  deviceId: sampleDevices[0]!.id,
  deviceName: "Living Room TV",
  movieId: null,
  episode: 0,
  title: null,
  playing: false,
  positionSecs: 0,
  volume: 0.6,
  mode: null,
  streamError: null,
};

export const sampleServerOrigin = "http://192.168.1.8:6600";
export const samplePhoneLink = `${sampleServerOrigin}/#access=${/* @__PURE__ */ "samplecapability".padEnd(43, "0")}`;
/** The server-local link of the sample library: loopback, with the desktop event-stream key. */
export const sampleLocalLink = `http://127.0.0.1:6600/#desktop=${/* @__PURE__ */ "sampledesktop".padEnd(43, "0")}`;
