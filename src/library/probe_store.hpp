#pragma once

// What probing and the cover backfill store in a movie's row, and when they still may: a probe
// result belongs to one state of the movie's primary file (its stamp), and the refresh or another
// probe may have moved the row on while ffprobe or ffmpeg ran. The caller holds the library lock.

#include "library/movies.hpp"
#include "library/sqlite.hpp"
#include "util/error.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace movanith::library {

// The probe columns of a movie row; playability is the rating's text.
struct ProbeColumns {
    std::optional<double> duration;
    std::optional<std::string> container;
    std::optional<std::string> video_codec;
    std::optional<std::string> audio_codec;
    std::optional<std::int64_t> width;
    std::optional<std::int64_t> height;
    std::string playability;
};

// The stamp the row was last probed or refreshed under; none for no row or no stamp.
util::Result<std::optional<std::string>> read_probed_source(Connection& connection,
                                                            std::int64_t movie_id);

// Whether a probe result may still be stored for the movie. With a probed file: the row still
// names that file as primary, the new stamp belongs to it, and the stored stamp is still the
// expected one (or already the new one).
util::Result<bool> probe_write_allowed(Connection& connection, std::int64_t movie_id,
                                       const std::optional<std::filesystem::path>& probed_file,
                                       const std::optional<std::string>& expected_stamp,
                                       const std::string& new_stamp);
// The same check for the backfill: the stored stamp must be absent or the new one.
util::Result<bool> backfill_probe_write_allowed(Connection& connection, std::int64_t movie_id,
                                                const std::string& new_stamp);

// Stores a playback probe under `stamp`. When the row held another stamp, the file changed since
// its cover and probe time were made: both are cleared and the old cover's path is returned, for
// the caller to delete once the lock is released.
util::Result<std::optional<std::string>> store_probe(Connection& connection, std::int64_t movie_id,
                                                     const ProbeColumns& probe,
                                                     const std::string& stamp);

// --- The cover backfill ---

// Whether the movie still has its row: a folder removed during a pass takes its movies along.
util::Result<bool> movie_row_exists(Connection& connection, std::int64_t movie_id);
// Movies with neither a cover nor a probe time, in id order.
util::Result<std::vector<BackfillRow>> read_backfill_candidates(Connection& connection);
// Stores the probe columns with the probe time now.
util::Status store_backfill_probe(Connection& connection, std::int64_t movie_id,
                                  const ProbeColumns& probe, const std::string& stamp);
util::Status store_cover(Connection& connection, std::int64_t movie_id, std::string_view cover);
// A movie that failed: stamped as probed, so it leaves the candidates.
util::Status mark_probed(Connection& connection, std::int64_t movie_id, const std::string& stamp);

} // namespace movanith::library
