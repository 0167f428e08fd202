#pragma once

// The two media programs: "movanith-<tool>" beside the executable when that file exists, else the
// plain tool name, which the process start then finds on the search path. Looked up anew at every
// use.

#include <filesystem>
#include <optional>
#include <string_view>

namespace movanith::media {

std::filesystem::path sidecar_path(std::string_view tool);
std::filesystem::path ffmpeg_sidecar_path();
std::filesystem::path ffprobe_sidecar_path();

// The lookup against a given executable folder (none: the executable path is unknown).
std::filesystem::path sidecar_path_in(const std::optional<std::filesystem::path>& exe_dir,
                                      std::string_view tool);

} // namespace movanith::media
