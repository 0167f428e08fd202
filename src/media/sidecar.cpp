/*
 * Finds the program file to start for a media tool, preferring a prefixed copy in the executable's
 * own folder over the plain tool name.
 */
#include "media/sidecar.hpp"

#include "platform/paths.hpp"

#include <string>
#include <system_error>

namespace movanith::media {

std::filesystem::path sidecar_path_in(const std::optional<std::filesystem::path>& exe_dir,
                                      std::string_view tool) {
    if (exe_dir && !exe_dir->empty()) {
        std::filesystem::path beside = *exe_dir / ("movanith-" + std::string(tool));
        std::error_code ec;
        (void)std::filesystem::status(beside, ec);
        // Any error from the status call, a missing file included, falls through to the plain
        // name. An unknown or empty executable folder does the same.
        if (!ec) {
            return beside;
        }
    }
    return std::filesystem::path(std::string(tool));
}

std::filesystem::path sidecar_path(std::string_view tool) {
    auto dir = platform::executable_dir();
    return sidecar_path_in(dir ? std::optional(*dir) : std::nullopt, tool);
}

std::filesystem::path ffmpeg_sidecar_path() {
    return sidecar_path("ffmpeg");
}
std::filesystem::path ffprobe_sidecar_path() {
    return sidecar_path("ffprobe");
}

} // namespace movanith::media
