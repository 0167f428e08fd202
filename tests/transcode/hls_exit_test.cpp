// The exit of the program closes the session table for good, so this file has a binary of its
// own: every test here runs after the close or makes it.
#include "media/transcode/hls_session.hpp"
#include "support/hls_clips.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace movanith::transcode {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const auto* const tmpdir_environment =
    ::testing::AddGlobalTestEnvironment(new test::PrivateTmpdirEnvironment);

bool process_gone(pid_t pid) {
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// The pids every fake conversion wrote on its start.
std::vector<pid_t> started_pids(const fs::path& file) {
    std::ifstream in(file);
    std::vector<pid_t> pids;
    for (pid_t pid = 0; in >> pid;) {
        pids.push_back(pid);
    }
    return pids;
}

TEST(HlsExit, EndsEverySessionAndRefusesStartsThatArriveDuringOrAfterIt) {
    test::TempDir fakes{"hls-exit-fakes"};
    const fs::path pids = fakes / "pids";
    const fs::path ffmpeg = test::write_fake_ffmpeg(fakes.path(), "running",
                                                    "echo $$ >> '" + pids.string() + "'\n" +
                                                        test::fake_running_conversion(3));
    const auto request = [&](std::int64_t movie) {
        return HlsStartRequest{.source = fakes / ("movie-" + std::to_string(movie) + ".mkv"),
                               .ffmpeg = ffmpeg,
                               .movie_id = movie,
                               .start_offset = 0.0,
                               .mode = HlsMode::Remux,
                               .tuning = test::manual_hls_tuning()};
    };
    ASSERT_TRUE(start_hls_session(request(1)));
    ASSERT_TRUE(start_hls_session(request(2)));
    ASSERT_EQ(started_pids(pids).size(), 2u);

    // A stream start racing the exit: it keeps starting until the table refuses it.
    std::atomic<bool> refused{false};
    std::thread racer([&] {
        for (std::int64_t movie = 3; !refused; ++movie) {
            auto started = start_hls_session(request(movie % 2 == 0 ? 2 : movie));
            if (!started && started.error().kind == HlsErrorKind::Busy) {
                refused = true;
            }
        }
    });
    end_hls_sessions_at_exit();
    racer.join();

    EXPECT_EQ(lock_hls_sessions()->size(), 0u);
    EXPECT_FALSE(fs::exists(hls_temp_root()));
    const auto all = started_pids(pids);
    EXPECT_GE(all.size(), 2u);
    for (const pid_t pid : all) {
        EXPECT_TRUE(process_gone(pid)) << "ffmpeg " << pid << " outlived the exit";
    }

    // Later starts, from a request or a cast, spawn nothing.
    const auto before = all.size();
    auto late = start_hls_session(request(7));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().kind, HlsErrorKind::Busy);
    EXPECT_EQ(started_pids(pids).size(), before);
    EXPECT_FALSE(fs::exists(hls_temp_root()));
}

} // namespace
} // namespace movanith::transcode
