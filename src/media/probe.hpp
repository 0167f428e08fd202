#pragma once

// Probing media files with ffprobe and rating how the pages can play them.

#include "library/database.hpp"
#include "library/probe_stamp.hpp"
#include "library/probe_store.hpp"
#include "library/sqlite.hpp"
#include "util/error.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace movanith::media {

using library::backfill_probe_write_allowed;
using library::primary_media_path;
using library::probe_source_stamp;
using library::probe_write_allowed;

enum class Playability { Direct = 0, Remux = 1, Transcode = 2 };

// "direct", "remux", "transcode": the texts of the movie's playability column and of the pages.
std::string_view playability_text(Playability playability);

// What one probe found; every field may be missing.
struct MediaProbe {
    std::optional<double> duration; // seconds, only when > 0
    std::optional<std::int64_t> width;
    std::optional<std::int64_t> height;
    std::optional<std::string> container; // lower-cased extension of the file name
    std::optional<std::string> video_codec;
    std::optional<std::string> audio_codec;
};

inline constexpr std::chrono::milliseconds probe_time_limit{15000};

// Runs `program` -v error -print_format json -show_format -show_streams <media>. Errors:
// "spawn ffprobe for <media>: <os>", "wait on ffprobe for <media>: <os>",
// "ffprobe timed out after 15s for <media>", "ffprobe failed for <media>: <stderr>",
// "parse ffprobe json: <reason>". The limit is a parameter only for tests.
util::Result<MediaProbe> probe_media_file(const std::filesystem::path& program,
                                          const std::filesystem::path& media,
                                          std::chrono::milliseconds limit = probe_time_limit);

// Reads ffprobe's JSON strictly (a key given twice, a fractional width, a wrong type: an error
// without the "parse ffprobe json" context) into a MediaProbe; the container comes from `media`.
util::Result<MediaProbe> parse_ffprobe_output(std::string_view json,
                                              const std::filesystem::path& media);

Playability rate_playability(const MediaProbe& probe);

// The row's probe columns for a probe and its rating.
library::ProbeColumns probe_columns(const MediaProbe& probe);

// Probes (or answers from the cached verdict) one movie's episode; episode 0 is the movie itself
// or its first episode. Returns the playability text.
util::Result<std::string> probe_and_rate_movie(const std::shared_ptr<library::LibraryDb>& db,
                                               std::int64_t movie_id, std::int64_t episode);
// The same with a given ffprobe program in place of the sidecar lookup.
util::Result<std::string> probe_and_rate_movie_with(const std::shared_ptr<library::LibraryDb>& db,
                                                    const std::filesystem::path& ffprobe,
                                                    std::int64_t movie_id, std::int64_t episode);

} // namespace movanith::media
