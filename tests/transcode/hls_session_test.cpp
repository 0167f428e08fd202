/*
 * Follows streaming sessions from start_hls_session to their end, first with the real ffmpeg and
 * ffprobe, then with scripts that write a playlist, fail, stay silent or die, and last checks the
 * helpers that need no running session. Sessions live in one process-wide table behind
 * lock_hls_sessions; view copies an entry out, so that checks run without the lock. Reuse,
 * replacement and access times follow a manual clock that tests move by hand, while waits for
 * processes use real time. TearDown empties the table and expects the temporary root to be gone,
 * so each fixture test starts from nothing.
 */
#include "media/transcode/hls_encoder.hpp"
#include "media/transcode/hls_session.hpp"
#include "platform/process.hpp"
#include "support/eventually.hpp"
#include "support/hls_clips.hpp"
#include "support/temp_dir.hpp"
#include "support/tool_run.hpp"
#include "util/json.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <fstream>
#include <future>
#include <limits>
#include <memory>
#include <thread>

namespace movanith::transcode {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Registered before the tests run, as gtest requires, so that the temporary root these tests
// create and delete lies under a private directory.
const auto* const tmpdir_environment =
    ::testing::AddGlobalTestEnvironment(new test::PrivateTmpdirEnvironment);

// What a test wants to know about a session, copied under the table lock.
struct SessionView {
    pid_t pid = -1;
    fs::path folder;
    // The same folder as fs::canonical gives it, with links resolved.
    fs::path canonical_folder;
    std::optional<HlsError> failure;
    HlsInstant last_access;
    // Set once a later start for the same movie takes over. The session may stay in the table
    // after that.
    std::optional<HlsInstant> superseded_at;
    double client_position = 0;
    bool transcode = false;
};

// Empty when the id is not in the table, which is how the tests check that a session is gone. The
// lock ends with the call, so the copy can be compared while the table moves on.
std::optional<SessionView> view(const std::string& id) {
    auto guard = lock_hls_sessions();
    auto it = guard->find(id);
    if (it == guard->end()) {
        return std::nullopt;
    }
    const HlsSession& s = it->second;
    // The values are matched by position and must keep the order of the fields in SessionView.
    return SessionView{s.process->pid(), s.folder,        s.canonical_folder, s.failure,
                       s.last_access,    s.superseded_at, s.client_position,  s.transcode};
}

std::size_t session_count() {
    // The guard is a temporary that lives to the end of the statement, so the size is read under
    // the lock.
    return lock_hls_sessions()->size();
}

bool process_gone(pid_t pid) {
    // Signal 0 delivers nothing and only looks the pid up. A zombie is still found, so this holds
    // only once the process has also been reaped.
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// Waits for the session's ffmpeg to finish its (short) input.
bool wait_for_exit(const std::string& id, std::chrono::seconds limit = 30s) {
    // The steady clock, because the manual one stands still unless a test moves it.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        {
            // Locked anew on each round and released before the sleep, so that other threads can
            // use the table between two looks.
            auto guard = lock_hls_sessions();
            auto it = guard->find(id);
            if (it == guard->end()) {
                // False stands for a session that has vanished, for an ffmpeg that ended with an
                // error and for a limit that ran out; true means a clean exit.
                return false;
            }
            auto status = it->second.process->try_wait();
            // The outer value tells whether the query worked, the inner one whether the process
            // has ended.
            if (status && *status) {
                return (*status)->success();
            }
        }
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

std::string read_file(const fs::path& path) {
    // A missing file reads as an empty string, so a check on its content fails with a message
    // instead of an exception.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class HlsSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        running_ =
            test::write_fake_ffmpeg(fakes_.path(), "running", test::fake_running_conversion(3));
        failing_ = test::write_fake_ffmpeg(fakes_.path(), "failing", test::fake_failing_conversion);
        silent_ = test::write_fake_ffmpeg(fakes_.path(), "silent", test::fake_silent_conversion);
        // Writes a playlist with one segment before it exits with 1. The start therefore succeeds,
        // and the session is left with a dead conversion.
        dying_ = test::write_fake_ffmpeg(
            fakes_.path(), "dying",
            "printf '#EXTM3U\\n#EXTINF:4.000000,\\nseg_00000.m4s\\n' > \"$playlist\"\n"
            "echo 'fake ffmpeg: decoding error' >&2\nexit 1\n");
    }

    void TearDown() override {
        // Stopping everything also removes the temporary root. A test that puts something else in
        // the place of its parent folder has to clear that away itself.
        stop_all_hls_sessions();
        EXPECT_EQ(session_count(), 0u);
        EXPECT_FALSE(fs::exists(hls_temp_root()));
    }

    // For conversions that never write a playlist, whose start waits the full time. Call it before
    // fake_request, which copies the tuning into the request.
    void use_short_wait() { tuning_.playlist_wait = 1000ms; }

    // The source file is never created, since the scripts do not need it. The same movie number
    // gives the same path, so two calls with equal arguments describe the same stream, and a test
    // changes the offset or the program to make them differ.
    HlsStartRequest fake_request(std::int64_t movie, double offset = 0.0,
                                 HlsMode mode = HlsMode::Remux) const {
        return HlsStartRequest{.source = fakes_ / ("movie-" + std::to_string(movie) + ".mkv"),
                               .ffmpeg = running_,
                               .movie_id = movie,
                               .start_offset = offset,
                               .mode = mode,
                               .tuning = tuning_};
    }

    // EXPECT does not stop the caller, so a failed start is recorded and gives an empty id. The
    // message after << is built only on failure, so error() is not asked of a start that worked.
    std::string start_ok(const HlsStartRequest& request) {
        auto started = start_hls_session(request);
        EXPECT_TRUE(started.has_value()) << hls_error_message(started.error());
        return started ? started->session_id : std::string();
    }

    HlsTuning tuning_ = test::manual_hls_tuning();
    // Destroyed after TearDown has run, so the scripts outlast the processes started from them.
    test::TempDir fakes_{"hls-fakes"};
    fs::path running_;
    fs::path failing_;
    fs::path silent_;
    fs::path dying_;
};

// --- Real ffmpeg -------------------------------------------------------------------------

struct ProbedStream {
    std::string codec_type;
    std::string codec_name;
};

// Lists the streams in the order of the output, video first. A problem is recorded as a failure
// and gives an empty list, so the caller has to check the size before it indexes.
std::vector<ProbedStream> ffprobe_streams(const fs::path& playlist) {
    auto run =
        test::run_tool("ffprobe", {"-v", "error", "-show_entries", "stream=codec_name,codec_type",
                                   "-of", "json", playlist.string()});
    std::vector<ProbedStream> streams;
    if (!run || !run->status.success()) {
        ADD_FAILURE() << "ffprobe refused " << playlist << ": " << (run ? run->err : "no run");
        return streams;
    }
    auto json = util::parse_json_strict(run->out);
    if (!json || !json->contains("streams")) {
        ADD_FAILURE() << "ffprobe wrote no streams: " << run->out;
        return streams;
    }
    for (const auto& stream : (*json)["streams"]) {
        // A key that is missing becomes an empty string rather than an exception.
        streams.push_back(
            {stream.value("codec_type", std::string()), stream.value("codec_name", std::string())});
    }
    return streams;
}

TEST_F(HlsSessionTest, ConvertsRealClipsIntoHlsThatFfprobeAccepts) {
    // What ffmpeg writes is tested here, not the program's 8 s for a first playlist: a loaded
    // machine's transcode ran at a fifth of real time and missed it.
    tuning_.playlist_wait = 60s;
    auto subtitled = test::mkv_with_srt_clip();
    ASSERT_TRUE(subtitled) << subtitled.error().message;
    auto long_gop = test::media_clip(test::long_gop_mkv());
    ASSERT_TRUE(long_gop) << long_gop.error().message;
    auto mpeg4 = test::media_clip(test::mpeg4_mkv());
    ASSERT_TRUE(mpeg4) << mpeg4.error().message;

    // The codec is what ffprobe must find in the result, so the mpeg4 source has to come out as
    // h264.
    const struct {
        std::string name;
        fs::path source;
        HlsMode mode;
        std::string video_codec;
    } cases[] = {
        {"remux with a subtitle track", *subtitled, HlsMode::Remux, "h264"},
        {"remux with a 10 s GOP", *long_gop, HlsMode::Remux, "h264"},
        {"transcode mpeg4", *mpeg4, HlsMode::Transcode, "h264"},
        {"transcode with a subtitle track", *subtitled, HlsMode::Transcode, "h264"},
    };
    std::int64_t movie = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto started = start_hls_session(HlsStartRequest{.source = c.source,
                                                         .ffmpeg = "ffmpeg",
                                                         .movie_id = movie++,
                                                         .mode = c.mode,
                                                         .tuning = tuning_});
        ASSERT_TRUE(started) << hls_error_message(started.error());
        EXPECT_EQ(started->playlist_url, "/stream/" + started->session_id + "/master.m3u8");
        // Three numbers joined by hyphens. The tests use ids of this shape, such as 1-2-3, for
        // sessions that do not exist.
        EXPECT_THAT(started->session_id, MatchesRegex("[0-9]+-[0-9]+-[0-9]+"));
        const auto session = view(started->session_id);
        ASSERT_TRUE(session);
        EXPECT_EQ(session->folder, hls_temp_root() / started->session_id);
        EXPECT_EQ(session->canonical_folder, fs::canonical(session->folder));
        EXPECT_EQ(session->transcode, c.mode == HlsMode::Transcode);
        // The playlist grows while ffmpeg runs and gets its ENDLIST line at the very end, so it is
        // read only after a clean exit.
        ASSERT_TRUE(wait_for_exit(started->session_id))
            << read_file(session->folder / "ffmpeg.log");

        const std::string playlist = read_file(session->folder / "master.m3u8");
        EXPECT_THAT(playlist, HasSubstr("#EXT-X-PLAYLIST-TYPE:EVENT"));
        EXPECT_THAT(playlist, HasSubstr("#EXT-X-MAP:URI=\"init.mp4\""));
        EXPECT_THAT(playlist, HasSubstr("seg_00000.m4s"));
        EXPECT_THAT(playlist, HasSubstr("#EXT-X-ENDLIST"));
        EXPECT_TRUE(fs::exists(session->folder / "init.mp4"));
        EXPECT_TRUE(fs::exists(session->folder / "seg_00000.m4s"));

        const auto streams = ffprobe_streams(session->folder / "master.m3u8");
        // Two streams even for the source with subtitles: the conversion maps only the first video
        // and the first audio track.
        ASSERT_EQ(streams.size(), 2u);
        EXPECT_EQ(streams[0].codec_type, "video");
        EXPECT_EQ(streams[0].codec_name, c.video_codec);
        EXPECT_EQ(streams[1].codec_type, "audio");
        EXPECT_EQ(streams[1].codec_name, "aac");
        // Two sessions may run at a time. Left in place, those of the first two cases would stand
        // in the way of the third.
        stop_all_hls_sessions();
    }
}

TEST_F(HlsSessionTest, ReusesWithinThreeQuartersOfASecondAndSupersedesBeyond) {
    test::ClipSpec spec = test::h264_aac_mkv();
    // Long enough that a start near 100 s still finds something to convert.
    spec.seconds = 110;
    spec.fps = 5;
    auto clip = test::media_clip(spec);
    ASSERT_TRUE(clip) << clip.error().message;
    tuning_.playlist_wait = 60s; // as above: a real ffmpeg on a loaded machine
    const auto request = [&](double offset) {
        return HlsStartRequest{.source = *clip,
                               .ffmpeg = "ffmpeg",
                               .movie_id = 7,
                               .start_offset = offset,
                               .mode = HlsMode::Remux,
                               .tuning = tuning_};
    };

    const std::string first = start_ok(request(100.0));
    // Moves the clock away from the start time, so that the access time checked below can only
    // come from the reuse.
    test::advance_manual_clock(5s);
    // 0.5 s from the first offset is close enough to share the session. The 0.75 s further down is
    // the first distance that is not, and both numbers are exact in binary, so the edge is tested
    // without rounding.
    auto again = start_hls_session(request(100.5));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->session_id, first);
    EXPECT_EQ(again->playlist_url, hls_playlist_url(first));
    EXPECT_EQ(view(first)->last_access, test::manual_now()); // reuse counts as access
    EXPECT_FALSE(view(first)->superseded_at);

    test::advance_manual_clock(1s);
    const std::string second = start_ok(request(100.75));
    EXPECT_NE(second, first);
    // The older session is marked as superseded but keeps its place, so its client can go on.
    EXPECT_EQ(session_count(), 2u);
    ASSERT_TRUE(view(first)->superseded_at);
    EXPECT_EQ(*view(first)->superseded_at, test::manual_now());
    EXPECT_FALSE(view(second)->superseded_at);
}

TEST_F(HlsSessionTest, AGivenDescriptorIsWhatFfmpegReadsWhateverTheNameLeadsToNow) {
    tuning_.playlist_wait = 60s; // a real ffmpeg on a loaded machine
    auto garbage = test::garbage_clip();
    ASSERT_TRUE(garbage) << garbage.error().message;
    const fs::path film = fakes_ / "film.mkv";
    ASSERT_TRUE(test::copy_clip(test::h264_aac_mkv(), film));
    // The descriptor is marked close-on-exec in this process, yet ffmpeg has to find it open under
    // the same number.
    auto opened = std::make_shared<const platform::UniqueFd>(
        ::open(film.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    ASSERT_TRUE(opened->valid());
    // Swapped for a link to something else once it was opened.
    fs::remove(film);
    // The name now leads to the garbage file, while the descriptor still refers to the deleted
    // film. Output with h264 and aac can therefore only have come from the descriptor.
    fs::create_symlink(*garbage, film);

    HlsStartRequest request{.source = film, .ffmpeg = "ffmpeg", .movie_id = 4, .tuning = tuning_};
    request.source_fd = opened;
    // The arguments are built without starting anything, so the folder given here need not exist.
    const auto args = hls_ffmpeg_arguments(request, "/tmp/root/4-1-0", "", false);
    const auto input = std::find(args.begin(), args.end(), "-i");
    ASSERT_NE(input, args.end());
    // ffmpeg resolves /proc/self to itself, which is why the number must be the same on both
    // sides.
    EXPECT_EQ(*(input + 1), "/proc/self/fd/" + std::to_string(opened->get()));

    const std::string id = start_ok(request);
    ASSERT_FALSE(id.empty());
    const auto session = view(id);
    ASSERT_TRUE(session);
    ASSERT_TRUE(wait_for_exit(id)) << read_file(session->folder / "ffmpeg.log");
    const auto streams = ffprobe_streams(session->folder / "master.m3u8");
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(streams[0].codec_name, "h264");
    EXPECT_EQ(streams[1].codec_name, "aac");
    // The name stays what sessions are matched by.
    EXPECT_EQ(lock_hls_sessions()->at(id).source, film);
}

TEST_F(HlsSessionTest, MissingSourceFailsWithTheLogTail) {
    // A real ffmpeg has to start and write its error within the wait, which runs to its end: on
    // a machine at load 70 it had written nothing after 5 s.
    tuning_.playlist_wait = 30s;
    auto failed = start_hls_session(HlsStartRequest{
        .source = fakes_ / "vanished.mkv", .ffmpeg = "ffmpeg", .movie_id = 3, .tuning = tuning_});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, HlsErrorKind::Spawn);
    // The time in the message is the playlist wait set above.
    EXPECT_THAT(failed.error().message, HasSubstr("no HLS playlist after 30s; ffmpeg said: "));
    EXPECT_THAT(failed.error().message, HasSubstr("No such file or directory"));
    EXPECT_EQ(session_count(), 0u);
    // A failed start takes its own folder away but leaves the root, which TearDown then expects to
    // be removed.
    EXPECT_TRUE(fs::is_empty(hls_temp_root()));
}

// --- Fake ffmpeg programs ------------------------------------------------------------------

TEST_F(HlsSessionTest, FfmpegThatExitsAtOnceGivesSpawnWithTheLogTail) {
    use_short_wait();
    auto request = fake_request(1);
    request.ffmpeg = failing_;
    auto failed = start_hls_session(request);
    ASSERT_FALSE(failed);
    // The 1s comes from use_short_wait, the rest from what the script wrote to its log. An ffmpeg
    // that left nothing in the log gives a timeout instead, as the next test shows.
    EXPECT_EQ(failed.error(), HlsError::spawn("no HLS playlist after 1s; ffmpeg said: fake "
                                              "ffmpeg: cannot open the input"));
    EXPECT_EQ(session_count(), 0u);
    EXPECT_TRUE(fs::is_empty(hls_temp_root()));
}

TEST_F(HlsSessionTest, SilentFfmpegGivesTimeoutAndIsKilled) {
    use_short_wait();
    auto request = fake_request(1);
    request.ffmpeg = silent_;
    // The pid is only known while the start waits: look for it from another thread.
    std::atomic<pid_t> pid{-1};
    std::atomic<bool> done{false};
    std::thread watcher([&] {
        // Ends when the pid is found or when the start has returned, so the thread can be joined
        // even if no session ever appeared.
        while (!done && pid == -1) {
            {
                auto guard = lock_hls_sessions();
                if (!guard->empty()) {
                    // This test starts only one session, so the first entry is the right one.
                    pid = guard->begin()->second.process->pid();
                }
            }
            std::this_thread::sleep_for(5ms);
        }
    });
    auto failed = start_hls_session(request);
    done = true;
    watcher.join();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), HlsError::timeout());
    // Ruled out before the next check, because kill reads a pid of -1 as every process it may
    // signal.
    ASSERT_GT(pid.load(), 0);
    EXPECT_TRUE(process_gone(pid));
    EXPECT_EQ(session_count(), 0u);
    EXPECT_TRUE(fs::is_empty(hls_temp_root()));
}

TEST_F(HlsSessionTest, ProgramThatCannotStartGivesSpawn) {
    auto request = fake_request(1);
    request.ffmpeg = fakes_ / "no-such-ffmpeg";
    auto failed = start_hls_session(request);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, HlsErrorKind::Spawn);
    // The system's reason for the failed launch has to reach the message.
    EXPECT_THAT(failed.error().message, HasSubstr("No such file or directory"));
    EXPECT_EQ(session_count(), 0u);
    EXPECT_TRUE(fs::is_empty(hls_temp_root()));
}

TEST_F(HlsSessionTest, FfmpegThatDiesMidSessionIsNotReused) {
    auto request = fake_request(4);
    request.ffmpeg = dying_;
    // Succeeds because the script writes its playlist before it dies.
    const std::string first = start_ok(request);
    const pid_t pid = view(first)->pid;
    // The script exits with 1, which wait_for_exit reports as false.
    ASSERT_FALSE(wait_for_exit(first));
    // A second try of the same stream gets a fresh conversion, and the dead one is superseded.
    const std::string second = start_ok(request);
    EXPECT_NE(second, first);
    EXPECT_TRUE(view(first)->superseded_at);
    EXPECT_TRUE(touch_hls_session(first, 1.0)); // the specified answer: it simply idles out
    stop_all_hls_sessions();
    EXPECT_TRUE(process_gone(pid));
}

TEST_F(HlsSessionTest, ThirdStartReplacesByTheRuleOrAnswersBusy) {
    // Each case builds two sessions, then starts a third for `request_movie` at offset 50.
    enum class Setup {
        TwoOtherMovies,
        OneFailed,
        SameMovieOtherOffset,
        Superseded,
        SupersededThenTouched,
        TwoFailed
    };
    // A failed session goes first, even if it is the newer one. A session of the requested movie,
    // or a superseded one that nobody has touched since, can be replaced too. With none of these
    // the start is refused.
    const struct {
        std::string name;
        Setup setup;
        std::int64_t request_movie;
        int evicted; // index of the session expected to go; -1: busy
    } cases[] = {
        {"two healthy sessions of other movies", Setup::TwoOtherMovies, 3, -1},
        {"a failed session goes first", Setup::OneFailed, 3, 1},
        {"the same movie at another offset", Setup::SameMovieOtherOffset, 2, 1},
        {"a superseded, untouched session", Setup::Superseded, 3, 0},
        {"a superseded session touched since", Setup::SupersededThenTouched, 3, -1},
        {"the older of two failed sessions", Setup::TwoFailed, 3, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> ids;
        switch (c.setup) {
        case Setup::TwoOtherMovies:
        case Setup::OneFailed:
        case Setup::SameMovieOtherOffset:
        case Setup::TwoFailed:
            // Index 0 is always the older session, by one second on the manual clock.
            ids.push_back(start_ok(fake_request(1)));
            test::advance_manual_clock(1s);
            ids.push_back(start_ok(fake_request(2)));
            break;
        case Setup::Superseded:
        case Setup::SupersededThenTouched:
            // The same movie at 0 s and then at 10 s, so the second start supersedes ids[0].
            ids.push_back(start_ok(fake_request(1, 0.0)));
            test::advance_manual_clock(1s);
            ids.push_back(start_ok(fake_request(1, 10.0)));
            break;
        }
        test::advance_manual_clock(1s);
        if (c.setup == Setup::OneFailed || c.setup == Setup::TwoFailed) {
            auto guard = lock_hls_sessions();
            // OneFailed begins at index 1 and so stops only the newer session; TwoFailed begins at
            // 0 and stops both.
            for (std::size_t i = c.setup == Setup::OneFailed ? 1 : 0; i < ids.size(); ++i) {
                stop_hls_session(guard->at(ids[i]), HlsError::size_limit());
            }
        }
        if (c.setup == Setup::SupersededThenTouched) {
            // A touch after the takeover shows that a client is still playing the old session,
            // which protects it.
            ASSERT_TRUE(touch_hls_session(ids[0], 3.0));
        }
        std::vector<pid_t> pids;
        for (const auto& id : ids) {
            // Noted now, because view no longer finds a session once it has been replaced.
            pids.push_back(view(id)->pid);
        }

        test::advance_manual_clock(1s);
        auto third = start_hls_session(fake_request(c.request_movie, 50.0));
        if (c.evicted < 0) {
            ASSERT_FALSE(third);
            EXPECT_EQ(third.error(), HlsError::busy());
            EXPECT_EQ(hls_error_message(third.error()),
                      "transcode busy: 2 sessions already running");
            EXPECT_TRUE(view(ids[0]) && view(ids[1]));
            // The refused start must not leave a folder of its own, so only those of the two
            // running sessions are counted.
            EXPECT_EQ(
                std::distance(fs::directory_iterator(hls_temp_root()), fs::directory_iterator()),
                2);
        } else {
            ASSERT_TRUE(third) << hls_error_message(third.error());
            const std::string& gone = ids[static_cast<std::size_t>(c.evicted)];
            // With two sessions the other index is 1 minus the evicted one: 1 gives 0, 0 gives 1.
            const std::string& kept = ids[static_cast<std::size_t>(1 - c.evicted)];
            EXPECT_FALSE(view(gone));
            EXPECT_TRUE(view(kept));
            EXPECT_TRUE(view(third->session_id));
            EXPECT_TRUE(process_gone(pids[static_cast<std::size_t>(c.evicted)]));
            EXPECT_FALSE(fs::exists(hls_temp_root() / gone));
        }
        // Empties the table for the next case, which counts on having both places free.
        stop_all_hls_sessions();
    }
}

TEST_F(HlsSessionTest, AStartStillWaitingEndsAtOnceWhenItsSessionIsEnded) {
    // A wait far longer than the test's own deadline: only the ending can return the start.
    tuning_.playlist_wait = 60s;
    auto request = fake_request(1);
    request.ffmpeg = silent_;
    auto start = std::async(std::launch::async, [&] { return start_hls_session(request); });
    // The session enters the table while its start is still waiting, and the ending below needs it
    // there.
    ASSERT_TRUE(test::eventually(
        "the start's session in the table", [] { return session_count() == 1; },
        [] { return std::to_string(session_count()) + " sessions"; }, 30s));
    stop_all_hls_sessions(); // as the program's exit does
    ASSERT_EQ(start.wait_for(30s), std::future_status::ready)
        << "the start went on waiting for a playlist of a session that was ended";
    auto failed = start.get();
    ASSERT_FALSE(failed);
    // Ending the session from outside gives the waiting start the same answer as a playlist that
    // never came.
    EXPECT_EQ(failed.error(), HlsError::timeout());
    EXPECT_EQ(session_count(), 0u);
}

TEST_F(HlsSessionTest, EvictedFolderIsGoneWhileTheNewStartStillWaits) {
    use_short_wait();
    const std::string first = start_ok(fake_request(1));
    test::advance_manual_clock(1s);
    // The later start is for this same movie, so this session is replaced although the first one
    // is older.
    const std::string victim = start_ok(fake_request(2));
    const fs::path victim_folder = view(victim)->folder;
    ASSERT_TRUE(fs::exists(victim_folder));
    test::advance_manual_clock(1s);

    // The new conversion never writes a playlist, so its start waits out the whole second.
    HlsStartRequest replacing = fake_request(2, 50.0);
    replacing.ffmpeg = silent_;
    std::atomic<bool> returned{false};
    std::thread start([&] {
        (void)start_hls_session(replacing);
        returned = true;
    });
    bool gone_while_waiting = false;
    // Shorter than the 1 s playlist wait, so the loop normally gives up before the start returns.
    const auto until = std::chrono::steady_clock::now() + 800ms;
    while (!returned && std::chrono::steady_clock::now() < until) {
        if (!fs::exists(victim_folder)) {
            // Reads the flag once more after the folder was found missing: a start that returned
            // in between does not count as still waiting.
            gone_while_waiting = !returned;
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    // Joined before the checks, so the thread is finished when the table is looked at.
    start.join();
    EXPECT_TRUE(gone_while_waiting);
    EXPECT_FALSE(view(victim));
    EXPECT_TRUE(view(first));
}

TEST_F(HlsSessionTest, TouchRecordsValidPositionsOnly) {
    const std::string id = start_ok(fake_request(1));
    ASSERT_TRUE(touch_hls_session(id, 12.5));
    // The last value, just below zero, shows that negative positions get no tolerance.
    const double invalid[] = {std::nan(""), -1.0, std::numeric_limits<double>::infinity(),
                              -std::numeric_limits<double>::infinity(), -1e-9};
    for (double position : invalid) {
        SCOPED_TRACE(position);
        const HlsInstant before = view(id)->last_access;
        // With the clock moved on, an access recorded by mistake would show as a changed
        // last_access.
        test::advance_manual_clock(1s);
        EXPECT_EQ(touch_hls_session(id, position).error(), HlsError::not_streamable());
        EXPECT_EQ(view(id)->client_position, 12.5);
        EXPECT_EQ(view(id)->last_access, before);
    }
    // Negative zero is not less than zero, so it is accepted, and it compares equal to 0.0
    // afterwards.
    for (double position : {0.0, -0.0, 42.25}) {
        test::advance_manual_clock(1s);
        ASSERT_TRUE(touch_hls_session(id, position));
        EXPECT_EQ(view(id)->client_position, position);
        EXPECT_EQ(view(id)->last_access, test::manual_now());
    }
    // An id that is not in the table is answered with a timeout.
    EXPECT_EQ(touch_hls_session("1-2-3", 1.0).error(), HlsError::timeout());

    {
        // stop_hls_session takes the entry itself, so the table stays locked around the call. The
        // block releases it before the touch below.
        auto guard = lock_hls_sessions();
        stop_hls_session(guard->at(id), HlsError::size_limit());
    }
    test::advance_manual_clock(1s);
    EXPECT_EQ(touch_hls_session(id, 50.0).error(), HlsError::size_limit());
    // A failed session keeps its old position, 42.25 and not 50, but the touch still renews its
    // access time.
    EXPECT_EQ(view(id)->client_position, 42.25);
    EXPECT_EQ(view(id)->last_access, test::manual_now());
}

TEST_F(HlsSessionTest, SessionFileLookCountsAsAccessAndCarriesTheFailure) {
    const std::string id = start_ok(fake_request(1));
    test::advance_manual_clock(1s);
    auto files = access_hls_session_files(id);
    ASSERT_TRUE(files);
    EXPECT_EQ(files->folder, view(id)->folder);
    EXPECT_EQ(files->canonical_folder, view(id)->canonical_folder);
    // Two levels of answer: an empty result means an unknown id, while a known session that has
    // failed gives a result with the failure inside.
    EXPECT_FALSE(files->failure);
    EXPECT_EQ(view(id)->last_access, test::manual_now());
    EXPECT_FALSE(access_hls_session_files("1-2-3"));

    {
        auto guard = lock_hls_sessions();
        stop_hls_session(guard->at(id), HlsError::size_limit());
    }
    test::advance_manual_clock(1s);
    files = access_hls_session_files(id);
    // Stopping removed the folder, but the entry is still found and says why.
    ASSERT_TRUE(files);
    EXPECT_EQ(files->failure, HlsError::size_limit());
    EXPECT_EQ(view(id)->last_access, test::manual_now());
}

TEST_F(HlsSessionTest, StopKeepsTheFailureAndEndsTheProcess) {
    const std::string id = start_ok(fake_request(1));
    // Copied before the stop, so that the old pid and folder can be checked afterwards.
    const auto before = view(id);
    {
        auto guard = lock_hls_sessions();
        stop_hls_session(guard->at(id), HlsError::spawn("pace ffmpeg: boom"));
    }
    const auto after = view(id);
    // Stopping ends the process and the folder, not the entry, which stays to report the failure.
    ASSERT_TRUE(after);
    EXPECT_EQ(after->failure, HlsError::spawn("pace ffmpeg: boom"));
    EXPECT_TRUE(process_gone(before->pid));
    EXPECT_FALSE(fs::exists(before->folder));
    // A failed session is never reused: a new start for it makes a new session.
    EXPECT_NE(start_ok(fake_request(1)), id);
}

TEST_F(HlsSessionTest, StopAllLeavesNoProcessAndNoFolder) {
    const std::string a = start_ok(fake_request(1));
    const std::string b = start_ok(fake_request(2));
    const pid_t pa = view(a)->pid;
    const pid_t pb = view(b)->pid;
    // A state of 0 means that there is no such process. This makes sure that there was something
    // to end.
    EXPECT_EQ(test::process_state(pa) != 0, true);
    stop_all_hls_sessions();
    EXPECT_EQ(session_count(), 0u);
    EXPECT_TRUE(process_gone(pa));
    EXPECT_TRUE(process_gone(pb));
    EXPECT_FALSE(fs::exists(hls_temp_root()));
}

TEST_F(HlsSessionTest, TemporaryRootIsPrivate) {
    const std::string id = start_ok(fake_request(1));
    // The root lies two levels below the temporary directory, inside a folder that belongs to the
    // user.
    const fs::path user_dir = hls_temp_root().parent_path();
    EXPECT_EQ(user_dir.parent_path(), fs::temp_directory_path());
    EXPECT_EQ(hls_temp_root().filename(), "movanith-hls");
    struct stat info {};
    // lstat looks at the entry itself, so a link would not pass with the mode and owner of its
    // target.
    ASSERT_EQ(::lstat(user_dir.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(info.st_uid, ::geteuid());
    stop_all_hls_sessions();

    // A per-user folder that is a link, or someone else's, is refused.
    test::TempDir elsewhere("hls-elsewhere");
    // The folder gives way to a link to a directory elsewhere.
    fs::remove_all(user_dir);
    fs::create_directory_symlink(elsewhere.path(), user_dir);
    auto refused = start_hls_session(fake_request(1));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, HlsErrorKind::Spawn);
    EXPECT_THAT(refused.error().message, HasSubstr("symbolic link"));
    // The refusal has to come before anything is created through the link.
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
    // Deletes the link and not its target, so the per-user path is free again.
    fs::remove(user_dir);

    // Only root can give a folder to another user, so this part is skipped for everyone else.
    if (::geteuid() == 0) {
        ASSERT_TRUE(fs::create_directory(user_dir));
        ASSERT_EQ(::chown(user_dir.c_str(), 65534, 65534), 0);
        refused = start_hls_session(fake_request(1));
        ASSERT_FALSE(refused);
        EXPECT_THAT(refused.error().message, HasSubstr("another user"));
        fs::remove_all(user_dir);
    }
}

TEST_F(HlsSessionTest, SessionFolderRecordsItsFfmpeg) {
    const std::string id = start_ok(fake_request(1));
    const auto session = view(id);
    ASSERT_TRUE(session);
    auto recorded = platform::parse_process_identity(read_file(session->folder / "ffmpeg.process"));
    ASSERT_TRUE(recorded);
    // The record has to match the live process in full. remove_stale_hls_root reads the same file
    // to find conversions that an earlier run left behind.
    EXPECT_EQ(recorded, platform::process_identity(session->pid));
}

// --- Pure parts ----------------------------------------------------------------------------

TEST(HlsArguments, FollowTheConversionLayout) {
    const fs::path folder = "/tmp/root/7-1-0";
    HlsStartRequest request{.source = "/films/a film.mkv", .ffmpeg = "ffmpeg", .movie_id = 7};
    // The output options, the same for both modes. The segment pattern and the playlist lie in the
    // session folder.
    const std::vector<std::string> tail = {"-f",
                                           "hls",
                                           "-hls_time",
                                           "4",
                                           "-hls_segment_type",
                                           "fmp4",
                                           "-hls_fmp4_init_filename",
                                           "init.mp4",
                                           "-hls_playlist_type",
                                           "event",
                                           "-hls_flags",
                                           "independent_segments",
                                           "-hls_segment_filename",
                                           "/tmp/root/7-1-0/seg_%05d.m4s",
                                           "/tmp/root/7-1-0/master.m3u8"};
    // Takes the head by value, so each expectation gets a list of its own.
    const auto with_tail = [&](std::vector<std::string> head) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };

    // Offset 0 adds no -ss. The question mark after 0:a:0 makes the audio track optional for
    // ffmpeg, so a film without sound still converts.
    EXPECT_EQ(hls_ffmpeg_arguments(request, folder, "", false),
              with_tail({"-y", "-i", "/films/a film.mkv", "-map", "0:v:0", "-map", "0:a:0?", "-sn",
                         "-dn", "-c", "copy"}));

    request.start_offset = 12.5;
    request.mode = HlsMode::Transcode;
    // Here the list has the -readrate options and the given encoder. -ss stands before -i, which
    // makes ffmpeg seek in the input. A key frame is forced every 4 s to match -hls_time 4, so
    // that each segment can start with one.
    EXPECT_EQ(hls_ffmpeg_arguments(request, folder, "h264_qsv", true),
              with_tail({"-y",
                         "-readrate",
                         "1",
                         "-readrate_initial_burst",
                         "60",
                         "-ss",
                         "12.500",
                         "-i",
                         "/films/a film.mkv",
                         "-map",
                         "0:v:0",
                         "-map",
                         "0:a:0?",
                         "-sn",
                         "-dn",
                         "-c:v",
                         "h264_qsv",
                         "-b:v",
                         "6M",
                         "-c:a",
                         "aac",
                         "-b:a",
                         "160k",
                         "-force_key_frames",
                         "expr:gte(t,n_forced*4)"}));

    // Only an offset above zero gives -ss; NaN counts as none. 0.0004 is above zero and keeps the
    // option, although three decimals turn it into 0.000.
    const struct {
        double offset;
        std::optional<std::string> ss;
    } offsets[] = {{754.2, "754.200"},
                   {0.0, std::nullopt},
                   {-3.0, std::nullopt},
                   {std::nan(""), std::nullopt},
                   {0.0004, "0.000"}};
    for (const auto& o : offsets) {
        SCOPED_TRACE(o.offset);
        request.start_offset = o.offset;
        const auto args = hls_ffmpeg_arguments(request, folder, "libx264", false);
        const auto ss = std::find(args.begin(), args.end(), "-ss");
        if (o.ss) {
            ASSERT_NE(ss, args.end());
            EXPECT_EQ(*(ss + 1), *o.ss);
            EXPECT_EQ(*(ss + 2), "-i");
        } else {
            EXPECT_EQ(ss, args.end());
        }
    }

    request.source = "-relative.mkv"; // never read as an option
    const auto args = hls_ffmpeg_arguments(request, folder, "libx264", false);
    const auto input = std::find(args.begin(), args.end(), "-i");
    ASSERT_NE(input, args.end());
    // An absolute path starts with a slash, so ffmpeg cannot take the name for an option.
    EXPECT_TRUE(fs::path(*(input + 1)).is_absolute());
}

TEST(HlsMode, FollowsThePlayabilityAndTheSetting) {
    // The setting matters only for "transcode"; "remux" works without it. The words must match
    // exactly, so "Remux" is refused like an empty one.
    const struct {
        std::string playability;
        bool hw;
        std::expected<HlsMode, HlsError> expected;
    } cases[] = {
        {"remux", true, HlsMode::Remux},
        {"remux", false, HlsMode::Remux},
        {"transcode", true, HlsMode::Transcode},
        {"transcode", false, std::unexpected(HlsError::transcode_disabled())},
        {"direct", true, std::unexpected(HlsError::not_streamable())},
        {"", true, std::unexpected(HlsError::not_streamable())},
        {"Remux", true, std::unexpected(HlsError::not_streamable())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.playability);
        EXPECT_EQ(hls_mode_for_playability(c.playability, c.hw), c.expected);
    }
}

TEST(HlsLogTail, KeepsTheTrimmedEndOfTheLog) {
    test::TempDir dir("hls-log");
    EXPECT_EQ(read_ffmpeg_log_tail(dir.path()), std::nullopt); // no log
    // Opening the file truncates it, so each call replaces the whole log.
    const auto write = [&](const std::string& text) {
        std::ofstream(dir / "ffmpeg.log", std::ios::binary) << text;
    };
    // A log with nothing but white space counts as no log.
    write(" \n\t \n");
    EXPECT_EQ(read_ffmpeg_log_tail(dir.path()), std::nullopt);
    write("\n  Error opening input\n");
    EXPECT_EQ(read_ffmpeg_log_tail(dir.path()), "Error opening input");
    // 2048 bytes from the end: an "é" cut in half at the start becomes U+FFFD.
    write(std::string(100, 'a') + "\xC3\xA9" + std::string(2046, 'b') + "\n");
    // The log has 100 + 2 + 2046 + 1 = 2149 bytes. The last 2048 begin with the second byte of the
    // é, which alone is not valid and is replaced, and the line end is trimmed.
    const auto tail = read_ffmpeg_log_tail(dir.path());
    ASSERT_TRUE(tail);
    EXPECT_EQ(*tail, "\xEF\xBF\xBD" + std::string(2046, 'b'));
    // A bad byte in the middle is replaced on its own; the text around it is kept.
    write("bad \xFF byte");
    EXPECT_EQ(read_ffmpeg_log_tail(dir.path()), "bad \xEF\xBF\xBD byte");
}

TEST(HlsStaleRoot, RemovesAnEarlierRootQuietly) {
    ::testing::internal::CaptureStderr();
    // No root is the normal case at a first start and must not be reported.
    remove_stale_hls_root(); // nothing there
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

    ASSERT_TRUE(ensure_hls_temp_root());
    fs::create_directories(hls_temp_root() / "1-2-3");
    std::ofstream(hls_temp_root() / "1-2-3" / "seg_00000.m4s") << "x";
    ::testing::internal::CaptureStderr();
    remove_stale_hls_root();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(fs::exists(hls_temp_root()));

    // Through a link the root is not ours to empty.
    const fs::path user_dir = hls_temp_root().parent_path();
    test::TempDir elsewhere("hls-elsewhere");
    // The link target gets a folder with the root's name, so a cleanup that followed the link
    // would find something to delete.
    fs::create_directories(elsewhere / "movanith-hls");
    fs::remove_all(user_dir);
    fs::create_directory_symlink(elsewhere.path(), user_dir);
    ::testing::internal::CaptureStderr();
    remove_stale_hls_root();
    EXPECT_THAT(::testing::internal::GetCapturedStderr(),
                MatchesRegex("stale HLS temp root not removed: .*symbolic link\n"));
    EXPECT_TRUE(fs::exists(elsewhere / "movanith-hls"));
    // Removes the link so that later tests can create the real folder.
    fs::remove(user_dir);
}

// A process left by an earlier run: not our child, no death signal.
std::optional<platform::ProcessIdentity> orphaned_sleep() {
    // The shell exits as soon as it has printed the pid, which leaves the sleep without its
    // parent. The output is redirected so that the sleep does not hold the tool's pipe open.
    auto run = test::run_tool("sh", {"-c", "sleep 600 >/dev/null 2>&1 & echo $!"});
    if (!run) {
        return std::nullopt;
    }
    return platform::process_identity(std::stoi(run->out));
}

TEST(HlsStaleRoot, EndsRecordedConversionsThatStillRunBeforeRemoving) {
    struct Case {
        std::string folder;
        std::uint64_t tick_shift; // another process that once had the recorded pid
        bool ended;
    };
    // With a shift of 0 the record fits the running process, which must be ended. With 1 only the
    // pid fits and the start time does not, so the process is a stranger and must be left running.
    const Case cases[] = {{"1-2-3", 0, true}, {"4-5-6", 1, false}};
    ASSERT_TRUE(ensure_hls_temp_root());
    std::vector<std::pair<platform::ProcessIdentity, platform::UniqueFd>> orphans;
    for (const Case& c : cases) {
        auto orphan = orphaned_sleep();
        ASSERT_TRUE(orphan);
        // Opened before the cleanup: the descriptor keeps naming this very process, even if its
        // pid is later given to another.
        orphans.emplace_back(*orphan, platform::UniqueFd(static_cast<int>(
                                          ::syscall(SYS_pidfd_open, orphan->pid, 0))));
        platform::ProcessIdentity recorded = *orphan;
        recorded.start_ticks += c.tick_shift;
        fs::create_directories(hls_temp_root() / c.folder);
        std::ofstream(hls_temp_root() / c.folder / "ffmpeg.process")
            << platform::format_process_identity(recorded) << "\n";
    }
    // A record that cannot be parsed must not keep the root from being removed.
    fs::create_directories(hls_temp_root() / "7-8-9");
    std::ofstream(hls_temp_root() / "7-8-9" / "ffmpeg.process") << "not a record";

    remove_stale_hls_root();
    EXPECT_FALSE(fs::exists(hls_temp_root()));
    for (std::size_t i = 0; i < orphans.size(); ++i) {
        // A pidfd becomes readable when its process ends. The poll does not wait, so the cleanup
        // must already have seen the process end before it returned.
        pollfd ended{orphans[i].second.get(), POLLIN, 0};
        EXPECT_EQ(::poll(&ended, 1, 0) == 1, cases[i].ended) << cases[i].folder;
        (void)::syscall(SYS_pidfd_send_signal, orphans[i].second.get(), SIGKILL, nullptr, 0);
    }
}

} // namespace
} // namespace movanith::transcode
