// Time to a playable HLS session: start_hls_session (folder, log, process start, playlist wait)
// against bare ffmpeg started with the same arguments until "master.m3u8" appears, for a remux
// and a transcode of a 1080p clip. Prints the median of each and their ratio.

#include "media/transcode/hls_encoder.hpp"
#include "media/transcode/hls_session.hpp"
#include "platform/process.hpp"

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace transcode = movanith::transcode;
namespace platform = movanith::platform;
using Clock = std::chrono::steady_clock;

const fs::path ffmpeg = "ffmpeg";

double millis(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

bool make_clip(const fs::path& path) {
    auto run = platform::run_captured("ffmpeg", {"-hide_banner",
                                                 "-nostdin",
                                                 "-loglevel",
                                                 "error",
                                                 "-y",
                                                 "-f",
                                                 "lavfi",
                                                 "-i",
                                                 "testsrc2=size=1920x1080:rate=25:duration=12",
                                                 "-f",
                                                 "lavfi",
                                                 "-i",
                                                 "sine=frequency=440:sample_rate=48000:duration=12",
                                                 "-c:v",
                                                 "libx264",
                                                 "-preset",
                                                 "ultrafast",
                                                 "-pix_fmt",
                                                 "yuv420p",
                                                 "-g",
                                                 "50",
                                                 "-c:a",
                                                 "aac",
                                                 "-f",
                                                 "matroska",
                                                 path.string()});
    if (!run || !run->status.success()) {
        std::cerr << "hls_bench: cannot make the 1080p clip: " << (run ? run->err : "no ffmpeg")
                  << '\n';
        return false;
    }
    return true;
}

// Ours: from the call to its return, with the session torn down afterwards (not timed).
double time_ours(const transcode::HlsStartRequest& request) {
    const auto start = Clock::now();
    auto started = transcode::start_hls_session(request);
    const auto end = Clock::now();
    if (!started) {
        std::cerr << "hls_bench: " << transcode::hls_error_message(started.error()) << '\n';
        std::exit(1);
    }
    transcode::stop_all_hls_sessions();
    return millis(end - start);
}

// The reference: the same command line into a prepared folder, watched as closely as possible.
double time_bare(const transcode::HlsStartRequest& request, const fs::path& folder,
                 const std::string& encoder, bool burst) {
    fs::create_directories(folder);
    const auto args = transcode::hls_ffmpeg_arguments(request, folder, encoder, burst);
    platform::SpawnOptions options;
    options.err = platform::StdioTarget::to_file(folder / "ffmpeg.log");
    const fs::path playlist = folder / "master.m3u8";
    const auto start = Clock::now();
    auto child = platform::ChildProcess::spawn(ffmpeg.string(), args, options);
    if (!child) {
        std::cerr << "hls_bench: " << child.error().message << '\n';
        std::exit(1);
    }
    std::error_code ec;
    while (!fs::exists(playlist, ec)) {
        if (Clock::now() - start > std::chrono::seconds(30)) {
            std::cerr << "hls_bench: bare ffmpeg wrote no playlist\n";
            std::exit(1);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    const auto end = Clock::now();
    (void)child->kill();
    (void)child->wait();
    fs::remove_all(folder, ec);
    return millis(end - start);
}

} // namespace

int main() {
    // A private temporary folder, so that the bench never meets a running program's sessions.
    std::string pattern = (fs::temp_directory_path() / "movanith-hls-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        std::perror("hls_bench: mkdtemp");
        return 1;
    }
    const fs::path work = pattern;
    ::setenv("TMPDIR", work.c_str(), 1);
    const fs::path clip = work / "clip-1080p.mkv";
    if (!make_clip(clip)) {
        fs::remove_all(work);
        return 1;
    }
    transcode::HlsTuning tuning;
    tuning.start_pacer = false;
    transcode::set_hls_tuning(tuning);

    // The once-per-process look at ffmpeg is not part of a start's cost; shown on its own.
    const auto probe_start = Clock::now();
    const std::string encoder = transcode::hls_encoder_for(ffmpeg);
    const bool burst = transcode::readrate_burst_supported(ffmpeg);
    std::cout << "hls: encoder " << encoder << ", read-rate burst "
              << (burst ? "supported" : "not supported") << ", probe once "
              << millis(Clock::now() - probe_start) << " ms\n";

    // A remux start is short and noisy on a shared machine, so it gets more rounds.
    struct Mode {
        const char* name;
        transcode::HlsMode mode;
        int rounds;
    };
    const Mode modes[] = {{"remux", transcode::HlsMode::Remux, 21},
                          {"transcode", transcode::HlsMode::Transcode, 9}};
    std::int64_t movie = 0;
    for (const Mode& mode : modes) {
        std::vector<double> ours;
        std::vector<double> bare;
        for (int round = 0; round < mode.rounds + 1; ++round) {
            const transcode::HlsStartRequest request{
                .source = clip, .ffmpeg = ffmpeg, .movie_id = ++movie, .mode = mode.mode};
            // Alternate the order so that neither side always runs on a warmer cache.
            double a = 0;
            double b = 0;
            const fs::path folder = work / ("bare-" + std::to_string(movie));
            if (round % 2 == 0) {
                a = time_ours(request);
                b = time_bare(request, folder, encoder, burst);
            } else {
                b = time_bare(request, folder, encoder, burst);
                a = time_ours(request);
            }
            if (round == 0) {
                continue; // warm-up
            }
            ours.push_back(a);
            bare.push_back(b);
        }
        const double m_ours = median(ours);
        const double m_bare = median(bare);
        std::cout << "hls " << mode.name << " 1080p: start_hls_session " << m_ours
                  << " ms, bare ffmpeg " << m_bare << " ms, ratio " << m_ours / m_bare
                  << " (goal <= 1.15)\n";
    }
    transcode::stop_all_hls_sessions();
    std::error_code ec;
    fs::remove_all(work, ec);
    return 0;
}
