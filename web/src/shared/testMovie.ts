import type { Movie } from "./types";

/** A plain single-file movie record for tests, with the given fields replaced. */
export function testMovie(id: number, fields: Partial<Movie> = {}): Movie {
  return {
    id,
    title: `T${id}`,
    relativePath: `t${id}.mkv`,
    placeId: 1,
    path: `/m/t${id}.mkv`,
    duration: null,
    cover: null,
    childrenJson: null,
    addedAt: 0,
    container: null,
    videoCodec: null,
    ...fields,
  };
}
