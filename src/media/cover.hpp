#pragma once

#include "util/error.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace movanith::media {

// 64-bit FNV-1a over the bytes of a text.
std::uint64_t fnv1a_64(std::string_view bytes);

// "<movie id>-<16 lower-case hex digits of fnv1a_64(stamp)>.jpg"
std::string cover_file_name(std::int64_t movie_id, std::string_view stamp);

// Where in the file the cover frame is taken: 8 s, or half the duration of a clip shorter
// than 16 s.
double cover_seek_seconds(std::optional<double> duration);

// The ffmpeg arguments (program name excluded) that render one 720-line JPEG frame.
std::vector<std::string> cover_ffmpeg_arguments(double seek_seconds,
                                                const std::filesystem::path& file,
                                                const std::filesystem::path& cover);

// How long one cover may take: an ffmpeg stuck on a stalled mount must not hold the backfill.
inline constexpr std::chrono::milliseconds cover_render_limit{60000};

// Runs ffmpeg and waits for it: fails with "spawn ffmpeg for <file>" when it cannot be started,
// with "ffmpeg produced no cover for <file>" when it exits non-zero or leaves no file, and kills
// it when it runs past the limit (the movie is then skipped for this pass).
util::Status render_cover(const std::filesystem::path& ffmpeg, const std::filesystem::path& file,
                          const std::filesystem::path& cover, double seek_seconds,
                          std::chrono::milliseconds limit = cover_render_limit);

} // namespace movanith::media
