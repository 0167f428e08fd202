#pragma once

// Tiny media clips made by the real ffmpeg (-f lavfi testsrc2 / sine), generated on first use
// into a temporary folder and cached for the life of the test binary. Ask for a clip by a
// ClipSpec; equal specs give the same file. Never write into a clip: copy it (copy_clip) first.

#include "util/error.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace movanith::test {

struct ClipSpec {
    std::string video = "libx264"; // video encoder; empty: no video stream
    std::string audio = "aac";     // audio encoder; empty: no audio stream
    std::string format = "mp4";    // ffmpeg muxer (-f)
    std::string extension = "mp4"; // file name extension without the dot; empty: none
    double seconds = 2.0;
    int width = 160;
    int height = 120;
    int fps = 25;
    std::vector<std::string> extra_args; // added before the output path (e.g. "-g", "25")
};

// The common clips.
ClipSpec h264_aac_mp4();
ClipSpec h264_aac_mkv();
ClipSpec h264_mkv();       // no audio
ClipSpec mpeg4_mkv();      // mpeg4 video, aac audio
ClipSpec hevc_mkv();       // hevc video, aac audio
ClipSpec audio_only_m4a(); // aac audio in mp4, no video
ClipSpec h264_aac_no_extension();

// The generated file (absolute path), or the reason ffmpeg could not make it.
util::Result<std::filesystem::path> media_clip(const ClipSpec& spec);

// A file of 4 KiB of bytes that no demuxer recognises, named "garbage.mp4".
util::Result<std::filesystem::path> garbage_clip();

// Copies a generated clip to `destination` (creating its parent folders).
util::Status copy_clip(const ClipSpec& spec, const std::filesystem::path& destination);

// The folder the clips are generated in (removed when the test binary exits).
std::filesystem::path clip_dir();

} // namespace movanith::test
