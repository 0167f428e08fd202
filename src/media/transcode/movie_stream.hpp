#pragma once

// A stream of one movie's file, as the phone's player and a cast to a Chromecast start it: the
// movie and its file from the library, the probe and its rating, the HLS mode, and a conversion
// that reads the file only once its real location is known to lie inside a place folder, as the
// file routes serve only such files.

#include "library/database.hpp"
#include "library/movies.hpp"
#include "media/transcode/hls_error.hpp"
#include "media/transcode/hls_session.hpp"
#include "util/error.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace movanith::transcode {

// What the library holds for a stream of one movie's episode, read under one library lock.
struct StreamSource {
    library::Movie movie;
    std::int64_t episode = 0; // as played: episode 0 of a movie with a list is its first, 1
    std::filesystem::path file;
    bool hw_accel = false;
    std::vector<std::string> place_folders; // as stored, in the library's order
};

// Where a stream start stopped; each caller words these as its own replies.
enum class StreamFailureKind {
    DbLock,          // the library lock is poisoned: `cause`
    QueryMovie,      // the movie could not be read: `cause`
    MovieNotFound,   //
    EpisodeNotFound, // the movie has no file for `episode`
    QueryPlaces,     // the place folders could not be read: `cause`
    Playability,     // the probe failed: `cause`
    OutsideLibrary,  // the file is gone, or its real location lies in no place folder
    Hls,             // the mode choice or the session start refused: `hls`
};

struct StreamFailure {
    StreamFailureKind kind = StreamFailureKind::Hls;
    util::Error cause{};
    HlsError hls{};
    std::int64_t episode = 0;
};

// Loads the movie, its file for the episode (0: the movie itself or its first episode), the
// hardware setting and the place folders. Blocking (the library lock).
std::expected<StreamSource, StreamFailure>
load_stream_source(library::LibraryDb& db, std::int64_t movie_id, std::int64_t episode);

struct MovieStream {
    std::string playability;           // the rating: "direct", "remux" or "transcode"
    std::optional<HlsStarted> session; // none: a direct file, which is not converted
};

// Probes and rates the file (or takes the stored verdict); a file rated "direct" ends there, for
// the caller to play as it is or to refuse. Otherwise chooses the HLS mode, opens the file
// confined to the place folders and starts or reuses a session from `start_offset` on it, waiting
// for its playlist. Blocking for seconds: run it on the blocking pool, without the library lock.
std::expected<MovieStream, StreamFailure>
start_source_stream(const std::shared_ptr<library::LibraryDb>& db, const StreamSource& source,
                    double start_offset, const HlsTuning& tuning);

} // namespace movanith::transcode
