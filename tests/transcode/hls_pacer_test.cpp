/*
 * Calls hls_pacer_cycle by hand on sessions whose ffmpeg is a fake program, and checks when a
 * cycle suspends, resumes, reaps, fails or removes them. The first tests cover the two
 * measurements a cycle works from, the seconds listed in the playlist and the bytes in the session
 * folder. The fixture then puts sessions into the process-wide table with start_fake, copies their
 * state out with view, and moves a manual clock to make them idle. TearDown empties the table, so
 * no session carries over into the next test.
 */
#include "media/transcode/hls_pacer.hpp"
#include "media/transcode/hls_session.hpp"
#include "support/hls_clips.hpp"
#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

namespace movanith::transcode {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Registered while statics are initialised, since gtest must know an environment before the tests
// run; gtest owns and deletes the object.
const auto* const tmpdir_environment =
    ::testing::AddGlobalTestEnvironment(new test::PrivateTmpdirEnvironment);

TEST(PlaylistLength, AddsThePositiveFiniteSegmentDurations) {
    std::string twenty = "#EXTM3U\n#EXT-X-TARGETDURATION:4\n";
    for (int i = 0; i < 20; ++i) {
        // From i = 10 on the name gets a sixth digit, which is harmless: only the EXTINF lines are
        // summed, 20 × 4 s = 80 s.
        twenty += "#EXTINF:4.000000,\nseg_0000" + std::to_string(i) + ".m4s\n";
    }
    const struct {
        std::string name;
        std::string playlist;
        double seconds;
    } cases[] = {
        {"twenty segments of 4 s", twenty, 80.0},
        {"empty", "", 0.0},
        {"crlf line ends", "#EXTINF:2.5,\r\nseg.m4s\r\n#EXTINF:1.5\r\n", 4.0},
        {"no comma", "#EXTINF:3\n", 3.0},
        {"title after the comma", "#EXTINF:2.0,a title, with a comma\n", 2.0},
        {"ignored values",
         "#EXTINF:abc,\n#EXTINF:-4,\n#EXTINF:0,\n#EXTINF:inf,\n#EXTINF:nan,\n#EXTINF: 4,\n"
         "#EXTINF:,\n #EXTINF:4,\n#extinf:4,\n#EXTINF:1,\n",
         1.0},
    };
    // In the last row only the final EXTINF:1 counts. A space before the number or the tag, a
    // lower-case tag, and a zero, negative, infinite or unparsable value each add nothing.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DOUBLE_EQ(playlist_encoded_seconds(c.playlist), c.seconds);
    }
}

TEST(PlaylistLength, UnreadableOrInvalidTextCountsAsNothing) {
    test::TempDir dir("hls-playlist");
    // No playlist in the folder is "unknown", which is kept apart from the 0.0 of an empty one.
    EXPECT_EQ(read_encoded_seconds(dir.path()), std::nullopt);
    // The byte FF never occurs in UTF-8, so the whole text is refused although its EXTINF line is
    // fine. C3 A9 below is a valid two-byte character and does no harm.
    std::ofstream(dir / "master.m3u8", std::ios::binary) << "#EXTINF:4,\n\xFF\n";
    EXPECT_EQ(read_encoded_seconds(dir.path()), std::nullopt);
    std::ofstream(dir / "master.m3u8", std::ios::binary) << "#EXTINF:4,\n# caf\xC3\xA9\n";
    EXPECT_EQ(read_encoded_seconds(dir.path()), 4.0);
}

TEST(FolderSize, CountsPlainFilesDirectlyInside) {
    test::TempDir dir("hls-size");
    EXPECT_EQ(hls_folder_size(dir / "missing"), std::nullopt);
    std::ofstream(dir / "a.m4s") << std::string(100, 'x');
    std::ofstream(dir / "b.m4s") << std::string(23, 'x');
    fs::create_directory(dir / "sub");
    // Neither these 1000 bytes nor the link to them may be counted: 100 + 23 = 123.
    std::ofstream(dir / "sub" / "c.m4s") << std::string(1000, 'x');
    fs::create_symlink(dir / "sub" / "c.m4s", dir / "link.m4s");
    EXPECT_EQ(hls_folder_size(dir.path()), 123u);
}

class HlsPacerTest : public ::testing::Test {
protected:
    void TearDown() override {
        stop_all_hls_sessions();
        EXPECT_FALSE(fs::exists(hls_temp_root()));
    }

    // A fresh movie number on each call keeps a start from reusing or superseding an earlier
    // session. A failed start is recorded and gives an empty id.
    std::string start_fake(std::string_view name, const std::string& conversion) {
        const fs::path fake = test::write_fake_ffmpeg(fakes_.path(), name, conversion);
        auto started = start_hls_session(HlsStartRequest{.source = fakes_ / "movie.mkv",
                                                         .ffmpeg = fake,
                                                         .movie_id = ++movie_,
                                                         .tuning = test::manual_hls_tuning()});
        EXPECT_TRUE(started) << hls_error_message(started.error());
        return started ? started->session_id : std::string();
    }

    struct View {
        pid_t pid;
        fs::path folder;
        bool suspended;
        std::optional<HlsError> failure;
    };
    // Copies what the tests need and drops the lock on return, so a cycle or a touch can follow at
    // once. Empty means that the session has left the table.
    static std::optional<View> view(const std::string& id) {
        auto guard = lock_hls_sessions();
        auto it = guard->find(id);
        if (it == guard->end()) {
            return std::nullopt;
        }
        return View{it->second.process->pid(), it->second.folder, it->second.suspended,
                    it->second.failure};
    }

    // Signals reach the process a moment after they are sent.
    static char settled_state(pid_t pid, char wanted) {
        char state = 0;
        // Up to 2000 × 5 ms = 10 s. The last state seen is returned either way, so a failed
        // comparison shows what the process was doing.
        for (int i = 0; i < 2000; ++i) {
            state = test::process_state(pid);
            if (state == wanted) {
                break;
            }
            std::this_thread::sleep_for(5ms);
        }
        return state;
    }

    // Signal 0 only asks whether the pid exists. A zombie still exists, so ESRCH means that the
    // process was reaped as well as ended.
    static bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

    test::TempDir fakes_{"hls-pacer-fakes"};
    std::int64_t movie_ = 0;
};

// The client may be led by 60 s beyond its reported position. The playlist stays at 80 s while the
// touches move that limit from 75 to 85.
TEST_F(HlsPacerTest, SuspendsWhileFarAheadAndResumesOnceTheClientCatchesUp) {
    const std::string id = start_fake("twenty", test::fake_running_conversion(20)); // 80 s
    const pid_t pid = view(id)->pid;
    ASSERT_TRUE(touch_hls_session(id, 15.0)); // 80 > 75: ahead

    hls_pacer_cycle();
    EXPECT_TRUE(view(id)->suspended);
    EXPECT_EQ(settled_state(pid, 'T'), 'T');

    hls_pacer_cycle(); // still ahead: nothing changes
    EXPECT_TRUE(view(id)->suspended);

    ASSERT_TRUE(touch_hls_session(id, 25.0)); // 80 > 85 is false
    hls_pacer_cycle();
    EXPECT_FALSE(view(id)->suspended);
    EXPECT_EQ(settled_state(pid, 'S'), 'S');
    EXPECT_FALSE(view(id)->failure);
}

TEST_F(HlsPacerTest, AClientThatNeverReportsGetsSixtySecondsOfLead) {
    const std::string exactly = start_fake("fifteen", test::fake_running_conversion(15)); // 60 s
    const std::string beyond = start_fake("sixteen", test::fake_running_conversion(16));  // 64 s
    // Without a report the position counts as 0: 60 > 60 is false, 64 > 60 is true.
    hls_pacer_cycle();
    EXPECT_FALSE(view(exactly)->suspended);
    EXPECT_TRUE(view(beyond)->suspended);
    EXPECT_EQ(settled_state(view(beyond)->pid, 'T'), 'T');
    // A suspended conversion still ends with its session.
    const pid_t pid = view(beyond)->pid;
    stop_all_hls_sessions();
    EXPECT_TRUE(process_gone(pid));
}

TEST_F(HlsPacerTest, ReapsAnEndedConversionAndOtherwiseLeavesItAlone) {
    // Not ahead of its client, so there is nothing to pace: the reap must not depend on that.
    std::string ended = test::fake_running_conversion(2);
    // The script now ends after writing its segments instead of sleeping on. If the sleep line
    // were not found, replace would throw and fail the test.
    ended.replace(ended.find("exec sleep 300"), std::string("exec sleep 300").size(), "exit 0");
    const std::string id = start_fake("ended", ended);
    const pid_t pid = view(id)->pid;
    // Waiting for the zombie state proves that nothing has reaped the process yet, so its
    // disappearance below is the work of the cycle.
    for (int i = 0; i < 2000 && test::process_state(pid) != 'Z'; ++i) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(test::process_state(pid), 'Z') << "the fake conversion did not end within 10 s";
    hls_pacer_cycle();
    // No zombie waits for the session to go: its client may still be playing what it wrote.
    EXPECT_EQ(test::process_state(pid), 0);
    ASSERT_TRUE(view(id));
    EXPECT_FALSE(view(id)->suspended);
    EXPECT_FALSE(view(id)->failure);
}

TEST_F(HlsPacerTest, StopsASessionBeyondTheStorageLimit) {
    const std::string id = start_fake("three", test::fake_running_conversion(3));
    const View before = *view(id);
    // The conversion's own files already take up some of the limit, so the filler gets only the
    // rest and the total lands exactly on it.
    const std::uint64_t used = *hls_folder_size(before.folder);
    const fs::path filler = before.folder / "seg_99999.m4s";
    // resize_file works only on a file that exists.
    std::ofstream(filler).close();
    fs::resize_file(filler, hls_storage_limit - used); // sparse: takes no disk space

    hls_pacer_cycle();
    EXPECT_FALSE(view(id)->failure) << "exactly at the limit";

    // One byte more and the limit is passed.
    fs::resize_file(filler, hls_storage_limit - used + 1);
    hls_pacer_cycle();
    const View after = *view(id);
    EXPECT_EQ(after.failure, HlsError::size_limit());
    EXPECT_FALSE(fs::exists(before.folder));
    EXPECT_TRUE(process_gone(before.pid));
    test::advance_manual_clock(10s);
    // The touch answers with the failure but still counts as an access, so the 61 s below run from
    // here.
    EXPECT_EQ(touch_hls_session(id, 1.0).error(), HlsError::size_limit());

    // Failed sessions leave by the idle rule like any other.
    test::advance_manual_clock(61s);
    hls_pacer_cycle();
    EXPECT_FALSE(view(id));
    // The failure went with the session; its id is now answered like one that was never known.
    EXPECT_EQ(touch_hls_session(id, 1.0).error(), HlsError::timeout());
}

TEST_F(HlsPacerTest, RemovesSessionsIdleForMoreThanSixtySeconds) {
    const std::string old = start_fake("old", test::fake_running_conversion(1));
    test::advance_manual_clock(30s);
    const std::string fresh = start_fake("fresh", test::fake_running_conversion(1));
    const View old_view = *view(old);

    test::advance_manual_clock(30s); // old: exactly 60 s
    hls_pacer_cycle();
    EXPECT_TRUE(view(old));

    // The rule is "more than" 60 s, so a single nanosecond decides. The fresh session is only 30 s
    // old here.
    test::advance_manual_clock(1ns);
    hls_pacer_cycle();
    EXPECT_FALSE(view(old));
    EXPECT_TRUE(view(fresh));
    EXPECT_FALSE(fs::exists(old_view.folder));
    EXPECT_TRUE(process_gone(old_view.pid));

    ASSERT_TRUE(touch_hls_session(fresh, 0.0)); // a touch restarts its idle time
    // Without the touch the session would have been idle for 89 s by now and would go.
    test::advance_manual_clock(59s);
    hls_pacer_cycle();
    EXPECT_TRUE(view(fresh));
}

// A playlist on a stalled disk, stood in for by a FIFO nobody writes: reading it blocks the pacer.
// Sessions must stay reachable meanwhile, and a session stopped for its size is killed and reaped
// once the table is free again.
TEST_F(HlsPacerTest, ABlockedPlaylistReadLeavesTheTableFree) {
    const std::string stalled = start_fake("stalled", test::fake_running_conversion(3));
    const std::string big = start_fake("big", test::fake_running_conversion(3));
    const fs::path playlist = view(stalled)->folder / "master.m3u8";
    fs::remove(playlist);
    ASSERT_EQ(::mkfifo(playlist.c_str(), 0600), 0);
    const View big_view = *view(big);
    const fs::path filler = big_view.folder / "seg_99999.m4s";
    std::ofstream(filler).close();
    fs::resize_file(filler, hls_storage_limit + 1); // sparse

    std::thread pacer(hls_pacer_cycle);
    // A writer can open the FIFO without blocking only once the pacer holds it open for reading.
    int writer = -1;
    while (writer < 0) {
        writer = ::open(playlist.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer < 0) {
            // ENXIO is how a non-blocking open for writing says that the FIFO has no reader yet.
            ASSERT_EQ(errno, ENXIO);
            std::this_thread::sleep_for(2ms);
        }
    }
    // Touched from another thread, so that a locked table shows as a wait that runs out rather
    // than as a test that hangs.
    auto touched = std::async(std::launch::async, [&] { return touch_hls_session(big, 1.0); });
    const bool answered = touched.wait_for(10s) == std::future_status::ready;
    ::close(writer); // the end of the "file": the pacer goes on
    pacer.join();
    // Checked only after the close and the join: an ASSERT leaves the test, and destroying a
    // thread that is still joinable ends the program.
    ASSERT_TRUE(answered) << "the table stayed locked while the pacer read a playlist";
    EXPECT_TRUE(touched.get());

    EXPECT_EQ(view(big)->failure, HlsError::size_limit());
    EXPECT_TRUE(process_gone(big_view.pid));
    EXPECT_FALSE(fs::exists(big_view.folder));
    EXPECT_FALSE(view(stalled)->failure);
}

} // namespace
} // namespace movanith::transcode
