#pragma once

// Clips and stand-ins for the HLS tests: clip kinds the common generator cannot make, fake ffmpeg
// programs written as shell scripts, and a private temporary folder for the whole test binary.

#include "media/transcode/hls_session.hpp"
#include "support/media_clips.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string_view>

namespace movanith::test {

// h264 + aac + a SubRip subtitle track in Matroska, 3 s.
util::Result<std::filesystem::path> mkv_with_srt_clip();

// h264 + aac in Matroska with one key frame every 10 s, 12 s long.
ClipSpec long_gop_mkv();

// A script standing in for ffmpeg. Its probe runs (first argument not "-y") run `probe_body` and
// exit 0; a conversion runs `conversion_body` with $playlist set to the last argument (the
// playlist path) and $folder to its folder.
std::filesystem::path write_fake_ffmpeg(const std::filesystem::path& dir, std::string_view name,
                                        std::string_view conversion_body,
                                        std::string_view probe_body = "");

// Conversion bodies.
// Writes a playlist of `segments` segments of 4 s, then keeps running.
std::string fake_running_conversion(int segments);
// Complains on standard error and exits 1 at once.
inline constexpr std::string_view fake_failing_conversion =
    "echo 'fake ffmpeg: cannot open the input' >&2\nexit 1\n";
// Says nothing and never writes a playlist.
inline constexpr std::string_view fake_silent_conversion = "exec sleep 300\n";

// Points TMPDIR at a fresh folder for the whole binary (removed at the end), so that the HLS
// temporary root of one test binary never meets another's.
class PrivateTmpdirEnvironment : public ::testing::Environment {
public:
    void SetUp() override;
    void TearDown() override;

private:
    std::filesystem::path dir_;
};

// A monotonic clock that moves only when a test says so (for HlsTuning::now).
std::chrono::steady_clock::time_point manual_now();
void advance_manual_clock(std::chrono::nanoseconds by);

// Sessions on the manual clock and without the pacer thread, as most session tests start them.
inline transcode::HlsTuning
manual_hls_tuning(std::chrono::milliseconds playlist_wait = std::chrono::seconds(8)) {
    return {.now = manual_now, .playlist_wait = playlist_wait, .start_pacer = false};
}

// Whether a stream start's reply says that ffmpeg wrote no playlist within the server's limit
// (with or without a log to quote). A loaded machine can miss that limit; a player then starts
// the stream again, and a test that plays through does the same.
inline bool missed_first_segment(unsigned status, std::string_view body) {
    return status == 500 && (body.find("no HLS playlist after") != std::string_view::npos ||
                             body == R"({"kind":"timeout"})");
}

// The state letter of /proc/<pid>/stat ('R', 'S', 'T', 'Z', ...), or 0 when there is no process.
char process_state(int pid);

} // namespace movanith::test
