/*
 * Makes what the HLS tests feed on: real clips from ffmpeg, shell scripts that stand in for
 * ffmpeg, a private temporary folder and a clock moved by hand. The subtitled clip is made once
 * and then found again in the clip folder. The fake conversion's text is meant as the body of the
 * fake ffmpeg script, whose `$playlist` variable it uses.
 */
#include "support/hls_clips.hpp"

#include "platform/process.hpp"
#include "support/tool_run.hpp"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace movanith::test {

util::Result<std::filesystem::path> mkv_with_srt_clip() {
    // Callers on other threads wait while the clip is being made and then find it finished.
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    const std::filesystem::path dir = clip_dir();
    if (dir.empty()) {
        return util::fail("no clip folder");
    }
    const std::filesystem::path output = dir / "with-subtitles.mkv";
    if (std::filesystem::exists(output)) {
        return output;
    }
    const std::filesystem::path srt = dir / "subtitles.srt";
    {
        // The inner block closes the stream, so the subtitles are written out before ffmpeg reads
        // them.
        std::ofstream file(srt);
        file << "1\n00:00:00,000 --> 00:00:01,500\nFirst line\n\n"
                "2\n00:00:01,500 --> 00:00:03,000\nSecond line\n";
        if (!file) {
            return util::fail("write subtitle file");
        }
    }
    // Input 0 is the picture, 1 the tone and 2 the subtitle file, as the three -map pairs name
    // them. A group of 25 frames at 25 frames a second puts a key frame at least every second.
    auto run = test::run_tool("ffmpeg", {"-hide_banner",
                                         "-nostdin",
                                         "-loglevel",
                                         "error",
                                         "-y",
                                         "-f",
                                         "lavfi",
                                         "-i",
                                         "testsrc2=size=160x120:rate=25:duration=3",
                                         "-f",
                                         "lavfi",
                                         "-i",
                                         "sine=frequency=440:sample_rate=48000:duration=3",
                                         "-i",
                                         srt.string(),
                                         "-map",
                                         "0:v",
                                         "-map",
                                         "1:a",
                                         "-map",
                                         "2:s",
                                         "-c:v",
                                         "libx264",
                                         "-preset",
                                         "ultrafast",
                                         "-pix_fmt",
                                         "yuv420p",
                                         "-g",
                                         "25",
                                         "-c:a",
                                         "aac",
                                         "-c:s",
                                         "srt",
                                         "-f",
                                         "matroska",
                                         output.string()});
    if (!run) {
        return util::fail_with("start ffmpeg", run.error().cause);
    }
    if (!run->status.success()) {
        return util::fail("ffmpeg could not make the subtitled clip: " + run->err);
    }
    return output;
}

ClipSpec long_gop_mkv() {
    ClipSpec spec = h264_aac_mkv();
    spec.seconds = 12.0;
    // Both limits at 250 and no scene cuts keep key frames 250 frames apart, which is 10 s at 25
    // frames a second.
    spec.extra_args = {"-x264-params", "keyint=250:min-keyint=250:scenecut=0"};
    return spec;
}

// A first argument other than `-y` counts as a probe: the script runs `probe_body` and exits with
// 0. For a conversion the empty loop leaves the last argument in `$playlist`, and `$folder` is its
// directory. Both bodies go in unquoted as shell code.
std::filesystem::path write_fake_ffmpeg(const std::filesystem::path& dir, std::string_view name,
                                        std::string_view conversion_body,
                                        std::string_view probe_body) {
    const std::filesystem::path path = dir / name;
    {
        std::ofstream file(path);
        file << "#!/bin/sh\n"
             << "if [ \"$1\" != \"-y\" ]; then\n"
             << probe_body << "\nexit 0\nfi\n"
             << "for playlist in \"$@\"; do :; done\n"
             << "folder=$(dirname \"$playlist\")\n"
             << conversion_body << "\n";
    }
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
}

std::string fake_running_conversion(int segments) {
    std::string body = "{\n echo '#EXTM3U'\n echo '#EXT-X-VERSION:7'\n"
                       " echo '#EXT-X-TARGETDURATION:4'\n echo '#EXT-X-PLAYLIST-TYPE:EVENT'\n";
    for (int i = 0; i < segments; ++i) {
        // Adding 100000 and dropping the first digit pads to five places: segment 7 gives "100007"
        // and then `seg_00007.m4s`.
        body += " echo '#EXTINF:4.000000,'\n echo 'seg_" + std::to_string(100000 + i).substr(1) +
                ".m4s'\n";
    }
    // The rename shows readers the whole playlist or none. No end tag is written, so the
    // conversion looks unfinished, and `exec` makes the sleeper keep the script's pid, so a signal
    // to that pid reaches it.
    body += "} > \"$playlist.tmp\"\nmv \"$playlist.tmp\" \"$playlist\"\nexec sleep 300\n";
    return body;
}

void PrivateTmpdirEnvironment::SetUp() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = (std::filesystem::path(base != nullptr && *base != '\0' ? base : "/tmp") /
                           "movanith-hls-test-XXXXXX")
                              .string();
    // mkdtemp writes the chosen name over the X's, so it needs a writable copy ending in a null
    // byte.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    }
    dir_ = buffer.data();
    ::setenv("TMPDIR", dir_.c_str(), 1);
}

void PrivateTmpdirEnvironment::TearDown() {
    // With an error code the removal does not throw, so a leftover folder does not fail the run.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

namespace {
std::atomic<std::int64_t> manual_clock_ns{0};
const std::chrono::steady_clock::time_point manual_clock_base = std::chrono::steady_clock::now();
} // namespace

// Stands still between calls to advance_manual_clock(); the offset is atomic, so other threads may
// read the time while a test moves it.
std::chrono::steady_clock::time_point manual_now() {
    return manual_clock_base + std::chrono::nanoseconds(manual_clock_ns.load());
}

void advance_manual_clock(std::chrono::nanoseconds by) {
    manual_clock_ns += by.count();
}

// Returns 0 when the process is gone, as the file then cannot be opened and the text stays empty.
char process_state(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // "pid (comm) S ...": the command may hold blanks and parentheses, the state follows the last.
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size()) {
        return 0;
    }
    // Skips the parenthesis and the blank: in "12 (sh) S 1" the last parenthesis is at 6 and the
    // state at 8.
    return text[close + 2];
}

} // namespace movanith::test
