// The pacer as a thread, started by the first session: kept apart because it stays for the life
// of the test binary.

#include "media/transcode/hls_pacer.hpp"
#include "media/transcode/hls_session.hpp"
#include "support/eventually.hpp"
#include "support/hls_clips.hpp"
#include "support/temp_dir.hpp"
#include "support/thread_stack_cap.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace movanith::transcode {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const auto* const tmpdir_environment =
    ::testing::AddGlobalTestEnvironment(new test::PrivateTmpdirEnvironment);

TEST(HlsPacerThread, StartsWithTheFirstSessionAndPacesOnItsOwn) {
    test::TempDir fakes("hls-pacer-thread");
    const fs::path fake =
        test::write_fake_ffmpeg(fakes.path(), "ahead", test::fake_running_conversion(20));
    HlsTuning tuning = test::manual_hls_tuning();
    tuning.start_pacer = true;
    auto started = start_hls_session(HlsStartRequest{
        .source = fakes / "movie.mkv", .ffmpeg = fake, .movie_id = 1, .tuning = tuning});
    ASSERT_TRUE(started) << hls_error_message(started.error());
    const std::string id = started->session_id;
    pid_t pid = -1;
    fs::path folder;
    {
        auto guard = lock_hls_sessions();
        pid = guard->at(id).process->pid();
        folder = guard->at(id).folder;
    }

    auto state = [&] {
        const char letter = test::process_state(pid);
        return letter == 0 ? std::string("no process") : "state " + std::string(1, letter);
    };
    EXPECT_TRUE(test::eventually(
        "the fake ffmpeg stopped", [&] { return test::process_state(pid) == 'T'; }, state));
    test::advance_manual_clock(61s);
    EXPECT_TRUE(test::eventually([&] { return lock_hls_sessions()->count(id) == 0; }));
    EXPECT_TRUE(test::eventually([&] { return !fs::exists(folder); }));
    EXPECT_TRUE(test::eventually(
        "the fake ffmpeg gone", [&] { return test::process_state(pid) == 0; }, state));
    stop_all_hls_sessions();
}

// Run in a process of its own, where no pacer has started yet; exits 0 when every check holds.
[[noreturn]] void start_the_pacer_without_room_first() {
    std::optional<util::Status> refused;
    {
        test::ThreadStackCap cap(0.5);
        refused.emplace(ensure_hls_pacer_started());
    }
    bool ok = !*refused && refused->error().message.starts_with("start HLS pacer: ");
    // Not taken for started: with room again the thread comes.
    ok = ok && ensure_hls_pacer_started() && ensure_hls_pacer_started();
    std::_Exit(ok ? 0 : 1);
}

TEST(HlsPacerThreadDeathTest, AThreadThatCannotStartIsAnErrorAndTriedAgain) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(start_the_pacer_without_room_first(), ::testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace movanith::transcode
