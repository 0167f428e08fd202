#pragma once

#include "util/error.hpp"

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

// Runs ffmpeg and waits for it: fails with "spawn ffmpeg for <file>" when it cannot be started,
// and with "ffmpeg produced no cover for <file>" when it exits non-zero or leaves no file.
util::Status render_cover(const std::filesystem::path& ffmpeg, const std::filesystem::path& file,
                          const std::filesystem::path& cover, double seek_seconds);

} // namespace movanith::media
