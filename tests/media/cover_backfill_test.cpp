/*
 * Checks how movie covers are named, timed and rendered, and how a backfill pass fills them in,
 * both when called directly and when run by a thread fed through a channel. The fixture gives each
 * test its own database and folders. Tests add movies, run a pass with the fixture's request, then
 * read the stored row, the recorded announcements and the captured stderr. Where a tool must fail,
 * stall or be watched, a test makes its own executable, handing it over directly or through a
 * replaced PATH. Real tools must therefore be located before PATH changes, and a thread must be
 * joined before its results are judged.
 */
#include "library/database.hpp"
#include "library/places.hpp"
#include "library/probe_stamp.hpp"
#include "media/cover.hpp"
#include "media/cover_backfill.hpp"
#include "platform/process.hpp"
#include "support/child_output.hpp"
#include "support/media_clips.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/tool_run.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

namespace movanith::media {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A cover name is the movie id, a dash, the stamp's 64-bit FNV-1a hash in lowercase hex, and
// ".jpg". The fixed values matter because a different hash would give existing stamps different
// file names.
TEST(CoverName, Fnv1aAndTheFileName) {
    EXPECT_EQ(fnv1a_64(""), 0xcbf29ce484222325ull);
    EXPECT_EQ(fnv1a_64("a"), 0xaf63dc4c8601ec8cull);
    EXPECT_EQ(fnv1a_64("foobar"), 0x85944171f73967e8ull);
    EXPECT_EQ(cover_file_name(7, "foobar"), "7-85944171f73967e8.jpg");
    // A stamp whose hash begins with a zero digit keeps all 16 digits.
    for (int i = 0;; ++i) {
        const std::string stamp = "/m/a.mp4:" + std::to_string(i);
        // Shifting by 60 leaves the top four bits, which are the first hex digit. When they are
        // zero, unpadded printing would give at most 15 digits. About one stamp in sixteen
        // qualifies, so the open-ended loop soon finds one.
        if (fnv1a_64(stamp) >> 60 == 0) {
            const std::string name = cover_file_name(12, stamp);
            // That makes 3 characters for "12-", 16 for the hash and 4 for ".jpg": 23 in total.
            EXPECT_EQ(name.size(), std::string("12-").size() + 16 + 4);
            EXPECT_EQ(name.substr(0, 4), "12-0");
            break;
        }
    }
}

TEST(CoverName, SeekTimeAndArguments) {
    // Short movies are sought at half their duration, so 15.9 s gives 7.95 s. At 16 s the half is
    // exactly 8 s, which is also the value expected when the duration is zero or unknown.
    EXPECT_DOUBLE_EQ(cover_seek_seconds(10.0), 5.0);
    EXPECT_DOUBLE_EQ(cover_seek_seconds(15.9), 7.95);
    EXPECT_DOUBLE_EQ(cover_seek_seconds(16.0), 8.0);
    EXPECT_DOUBLE_EQ(cover_seek_seconds(0.0), 8.0);
    EXPECT_DOUBLE_EQ(cover_seek_seconds(std::nullopt), 8.0);
    // Placing -ss before -i makes ffmpeg seek in the input instead of decoding and dropping
    // everything up to that point. The path with a space stays one argument, without quoting. The
    // scale filter fixes the height at 720 and picks an even width that keeps the proportions.
    EXPECT_EQ(
        cover_ffmpeg_arguments(5.0, "/m/a b.mkv", "/d/cover/1-00.jpg"),
        (std::vector<std::string>{"-y", "-ss", "5.000", "-i", "/m/a b.mkv", "-frames:v", "1", "-an",
                                  "-vf", "scale=-2:720", "-q:v", "3", "/d/cover/1-00.jpg"}));
}

TEST(CoverRender, HungFfmpegIsKilledAtTheLimit) {
    test::TempDir dir("movanith-cover");
    const fs::path fake = dir / "ffmpeg";
    const fs::path pid_file = dir / "pid";
    // Stands for an ffmpeg blocked on a stalled mount: it never ends by itself.
    std::ofstream(fake) << "#!/bin/sh\necho $$ > '" << pid_file.string() << "'\nexec sleep 600\n";
    // The script needs its execute bit before it can be started. The temporary stream above is
    // already closed by now, so the whole script is on disk.
    fs::permissions(fake, fs::perms::owner_all);
    // Because the script ends in exec, sleep keeps the process id that the shell wrote down. The
    // recorded id is therefore that of the process itself, not of a parent shell. The limit of 200
    // ms appears in the message as 0.2 s.
    auto rendered = render_cover(fake, dir / "a.mkv", dir / "cover.jpg", 8.0, 200ms);
    ASSERT_FALSE(rendered);
    EXPECT_EQ(rendered.error().message,
              "ffmpeg stopped after 0.2 s without a cover for " + (dir / "a.mkv").string());
    std::ifstream pid_in(pid_file);
    pid_t pid = -1;
    // Signal 0 delivers nothing and only asks whether the process exists. A killed child that
    // nobody waited for would still exist as a zombie, so the check covers the waiting as well as
    // the kill.
    if (pid_in >> pid) {              // a loaded machine may not have got that far by the limit
        EXPECT_NE(::kill(pid, 0), 0); // killed and reaped
    }
    EXPECT_FALSE(fs::exists(dir / "cover.jpg"));
}

// The movie columns a pass writes, as read back by row(). An empty optional stands for SQL NULL,
// which lets tests tell a movie that was never probed from one whose probe failed.
struct Row {
    std::optional<std::string> cover;
    std::optional<std::string> playability;
    std::optional<std::int64_t> probed_at;
    std::optional<std::string> probed_source;
    std::optional<double> duration;
};

// Holds one library with a single registered place. The database handle is declared after the
// temporary directory, so the fixture drops its own reference before the directory object is
// destroyed.
class BackfillFixture : public ::testing::Test {
protected:
    void SetUp() override {
        app_dir = dir / "app";
        places = dir / "places";
        fs::create_directories(app_dir);
        auto opened = library::open_library_database(app_dir);
        // A fatal failure in SetUp makes the test framework skip the test body, so tests can use
        // db and place_id without checking them again.
        ASSERT_TRUE(opened) << opened.error().message;
        db = *opened;
        auto guard = library::lock_db(*db);
        ASSERT_TRUE(guard);
        auto place = library::insert_place(guard->connection(), places.string(), std::nullopt);
        ASSERT_TRUE(place) << place.error().message;
        place_id = *place;
    }

    // Puts a real clip on disk and then lists it, returning the new movie id. The helpers that
    // return a value use EXPECT because ASSERT needs a function returning void.
    std::int64_t add_movie(const std::string& name, const test::ClipSpec& spec) {
        EXPECT_TRUE(test::copy_clip(spec, places / name));
        return add_row(name);
    }

    // A movie of the fixture's place, or of `place` when given.
    std::int64_t add_row(const std::string& name, std::optional<std::int64_t> place = {}) {
        auto guard = library::lock_db(*db);
        auto statement = guard->connection().prepare(
            "INSERT INTO movie (title, relative_path, place_id) VALUES (?1, ?2, ?3)");
        EXPECT_TRUE(statement);
        EXPECT_TRUE(statement->bind_text(1, name));
        // The stored relative path begins with a slash: "clip.mp4" is stored as "/clip.mp4".
        EXPECT_TRUE(statement->bind_text(2, "/" + name));
        EXPECT_TRUE(statement->bind_int(3, place.value_or(place_id)));
        EXPECT_TRUE(statement->run());
        // The id is read while the guard is still held, so an insert by another holder of the lock
        // cannot come between and change it.
        return guard->connection().last_insert_rowid();
    }

    Row row(std::int64_t id) {
        auto guard = library::lock_db(*db);
        auto statement =
            guard->connection().prepare("SELECT cover, playability, probed_at, probed_source, "
                                        "duration FROM movie WHERE id = ?1");
        EXPECT_TRUE(statement->bind_int(1, id));
        // A missing row or a failed step both count as false here, so an unknown id fails the test
        // instead of passing as a row of nulls.
        EXPECT_TRUE(statement->step().value_or(false));
        return {
            statement->column_optional_text(0).value(), statement->column_optional_text(1).value(),
            statement->column_optional_int(2).value(), statement->column_optional_text(3).value(),
            statement->column_optional_double(4).value()};
    }

    // Builds a request tied to this fixture: both callbacks capture this, so no pass may still be
    // using one when the fixture goes away. Tests replace the folder callback to make it fail or
    // to count its calls.
    CoverBackfillRequest request() {
        CoverBackfillRequest r;
        r.db = db;
        r.resolve_app_data_dir = [this]() -> util::Result<fs::path> { return app_dir; };
        r.publish_movies_updated = [this](const std::vector<std::int64_t>& ids) {
            std::lock_guard lock(mutex);
            // The time is kept beside a copy of the ids so that the spacing between announcements
            // can be measured afterwards.
            announcements.push_back({Clock::now(), ids});
        };
        return r;
    }

    test::TempDir dir{"movanith-backfill"};
    fs::path app_dir;
    fs::path places;
    std::shared_ptr<library::LibraryDb> db;
    std::int64_t place_id = 0;
    std::mutex mutex;
    std::vector<std::pair<Clock::time_point, std::vector<std::int64_t>>> announcements;
};

// Asks ffprobe for the height of the first video stream, or returns nothing when the tool cannot
// run or fails.
std::optional<std::int64_t> picture_height(const fs::path& picture) {
    auto run = test::run_tool("ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                          "stream=height", "-of", "csv=p=0", picture.string()});
    if (!run || !run->status.success()) {
        return std::nullopt;
    }
    // The chosen output format leaves only the bare number and a line end, and stoll stops at the
    // line end: "720\n" gives 720.
    return std::stoll(run->out);
}

TEST_F(BackfillFixture, RendersA720LineCoverNamedByTheStampAndAnnouncesIt) {
    const auto id = add_movie("clip.mp4", test::h264_aac_mp4());
    // The stamp is taken before the pass and the file is left alone afterwards, so the pass must
    // arrive at the same stamp and hence the same cover name.
    const std::string stamp = library::probe_source_stamp(places / "clip.mp4");

    run_cover_backfill_pass(request());

    const Row stored = row(id);
    const fs::path expected = app_dir / "cover" / cover_file_name(id, stamp);
    ASSERT_TRUE(stored.cover.has_value());
    EXPECT_EQ(*stored.cover, expected.string());
    ASSERT_TRUE(fs::exists(expected));
    EXPECT_EQ(picture_height(expected), 720);
    EXPECT_EQ(stored.playability, "direct");
    EXPECT_TRUE(stored.probed_at.has_value());
    EXPECT_EQ(stored.probed_source, stamp);
    ASSERT_TRUE(stored.duration.has_value());
    EXPECT_NEAR(*stored.duration, 2.0, 0.2);
    ASSERT_EQ(announcements.size(), 1u);
    EXPECT_EQ(announcements[0].second, std::vector<std::int64_t>{id});

    // Covered movies are no candidates: a second pass announces nothing.
    run_cover_backfill_pass(request());
    EXPECT_EQ(announcements.size(), 1u);
}

// Covers two different failures. The audio file can be probed but has no picture, so its
// playability is stored; the garbage file fails at the probe, so its playability stays NULL. Both
// get a probe time, and neither gets a cover.
TEST_F(BackfillFixture, FailedMoviesAreReportedStampedAndNotAnnounced) {
    const auto audio_only = add_movie("song.m4a", test::audio_only_m4a()); // no frame to render
    auto garbage = test::garbage_clip();
    ASSERT_TRUE(garbage);
    // copy_file does not create parent folders, so this relies on the places folder existing after
    // add_movie above.
    fs::copy_file(*garbage, places / "garbage.mp4");
    const auto broken = add_row("garbage.mp4");

    // Capturing redirects the process's stderr descriptor, which started tools can share. The
    // checks below therefore search for the expected lines instead of comparing the whole text.
    testing::internal::CaptureStderr();
    run_cover_backfill_pass(request());
    const std::string err = testing::internal::GetCapturedStderr();

    EXPECT_NE(err.find("cover backfill skipped movie " + std::to_string(audio_only) +
                       ": ffmpeg produced no cover for " + (places / "song.m4a").string()),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("cover backfill skipped movie " + std::to_string(broken) + ": "),
              std::string::npos);
    const Row song = row(audio_only);
    EXPECT_FALSE(song.cover.has_value());
    EXPECT_EQ(song.playability, "transcode"); // the probe columns of the step stay
    EXPECT_TRUE(song.probed_at.has_value());
    const Row bad = row(broken);
    EXPECT_TRUE(bad.probed_at.has_value());
    EXPECT_EQ(bad.probed_source, library::probe_source_stamp(places / "garbage.mp4"));
    EXPECT_FALSE(bad.playability.has_value());
    EXPECT_TRUE(announcements.empty());

    // Neither is a candidate of the next pass.
    testing::internal::CaptureStderr();
    run_cover_backfill_pass(request());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// The real program, found on the search path the test started with.
fs::path real_tool(const std::string& name) {
    std::string_view search = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin";
    while (!search.empty()) {
        const std::size_t colon = search.find(':');
        const fs::path candidate = fs::path(search.substr(0, colon)) / name;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        // With "/a:/b" the first round removes three characters and leaves "/b". That has no
        // colon, so the next round removes the rest and the loop ends.
        search.remove_prefix(colon == std::string_view::npos ? search.size() : colon + 1);
    }
    return "/usr/bin/" + name;
}

TEST_F(BackfillFixture, ASkippedMovieLineCarriesTheErrorsOwnMessageWithoutItsCauses) {
    const auto id = add_movie("clip.mp4", test::h264_aac_mp4());
    const std::string file = (places / "clip.mp4").string();
    // Programs found on the search path: a real ffprobe without any ffmpeg, and an ffprobe
    // whose output is no probe.
    const fs::path no_ffmpeg = dir / "no-ffmpeg";
    const fs::path bad_ffprobe = dir / "bad-ffprobe";
    fs::create_directories(no_ffmpeg);
    fs::create_directories(bad_ffprobe);
    fs::create_symlink(real_tool("ffprobe"), no_ffmpeg / "ffprobe");
    // The script needs only the shell's built-in echo, so it works although its PATH has no other
    // tools. Its output is well-formed JSON, but the width is text instead of a number.
    std::ofstream(bad_ffprobe / "ffprobe")
        << "#!/bin/sh\necho '{\"streams\": [{\"width\": \"wide\"}]}'\n";
    fs::permissions(bad_ffprobe / "ffprobe", fs::perms::owner_all);

    const std::vector<std::pair<fs::path, std::string>> cases = {
        {no_ffmpeg, "spawn ffmpeg for " + file},
        {bad_ffprobe, "parse ffprobe json"},
    };
    for (const auto& [search, message] : cases) {
        // Clears what the previous case may have stored, since a movie already stamped as probed
        // is no candidate and the second case would then print nothing. The temporary lock is
        // released at the end of this statement, before the pass needs the database.
        ASSERT_TRUE(library::lock_db(*db)->connection().exec(
            "UPDATE movie SET probed_at = NULL, probed_source = NULL, playability = NULL"));
        testing::internal::CaptureStderr();
        {
            test::ScopedEnv path("PATH", search.c_str());
            run_cover_backfill_pass(request());
        }
        // Comparing the whole output, not just searching in it, is what shows that no cause is
        // appended to the message.
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "cover backfill skipped movie " + std::to_string(id) + ": " + message + "\n")
            << search;
    }
}

// A search path of the test's own with the real ffmpeg and a real ffprobe that notes every start
// (its arguments, one line each) and holds the first one until the test lets it go.
class WatchedFfprobe {
public:
    explicit WatchedFfprobe(const fs::path& dir) : dir_(dir) {
        fs::create_directories(dir_ / "bin");
        // One pipe carries the script's notice to the test, the other carries the test's
        // permission to go on.
        EXPECT_EQ(::mkfifo((dir_ / "started").c_str(), 0600), 0);
        EXPECT_EQ(::mkfifo((dir_ / "gate").c_str(), 0600), 0);
        // Both ends of each stay open here: the script's opens never wait and no read sees an end.
        started_ = ::open((dir_ / "started").c_str(), O_RDWR | O_CLOEXEC);
        // Close-on-exec keeps these descriptors out of the tools the pass starts; the script opens
        // the pipes by name instead.
        gate_ = ::open((dir_ / "gate").c_str(), O_RDWR | O_CLOEXEC);
        const auto at = [&](const char* name) { return "'" + (dir_ / name).string() + "'"; };
        // Making a directory succeeds for exactly one process, so only the first start enters the
        // branch and waits at the gate; later ones go straight to the real ffprobe. mkdir is given
        // by its full path because this PATH holds just the two media tools. "$*" logs the
        // arguments as one line, while "$@" passes them on unchanged.
        std::ofstream(dir_ / "bin" / "ffprobe")
            << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> " << at("starts") << "\nif /bin/mkdir "
            << at("first") << " 2>/dev/null; then\n  echo started > " << at("started")
            << "\n  read _ < " << at("gate") << "\nfi\nexec '" << real_tool("ffprobe").string()
            << "' \"$@\"\n";
        fs::permissions(dir_ / "bin" / "ffprobe", fs::perms::owner_all);
        fs::create_symlink(real_tool("ffmpeg"), dir_ / "bin" / "ffmpeg");
    }
    ~WatchedFfprobe() {
        ::close(started_);
        ::close(gate_);
    }

    fs::path bin() const { return dir_ / "bin"; }
    bool wait_for_first_start(std::string& seen) const {
        return test::wait_for_output(started_, "started", 60s, seen);
    }
    // The newline completes the script's read. The pipe stores it, so releasing before the script
    // has reached its read works too.
    void release_first() const { EXPECT_EQ(::write(gate_, "\n", 1), 1); }
    // The file each start was given, from those the test knows.
    std::vector<fs::path> probed(const std::vector<fs::path>& files) const {
        std::vector<fs::path> out;
        std::ifstream in(dir_ / "starts");
        for (std::string line; std::getline(in, line);) {
            const auto file = std::find_if(files.begin(), files.end(), [&](const fs::path& f) {
                // Relies on the file being the last argument. The leading space makes the whole
                // path match, so "/a/b" is not found in a line ending in "/x/a/b".
                return line.ends_with(" " + f.string());
            });
            // An unknown line is kept as it is, so an unexpected start makes the comparison fail
            // and shows its arguments.
            out.push_back(file != files.end() ? *file : fs::path(line));
        }
        return out;
    }

private:
    fs::path dir_;
    int started_ = -1;
    int gate_ = -1;
};

TEST_F(BackfillFixture, MoviesOfAFolderRemovedDuringThePassAreNoLongerProbed) {
    const fs::path removed = dir / "removed";
    fs::create_directories(removed);
    auto removed_place =
        library::insert_place(library::lock_db(*db)->connection(), removed.string(), std::nullopt);
    ASSERT_TRUE(removed_place) << removed_place.error().message;
    std::vector<fs::path> files;
    for (int i = 0; i < 4; ++i) {
        const std::string name = "clip" + std::to_string(i) + ".mp4";
        ASSERT_TRUE(test::copy_clip(test::h264_aac_mp4(), removed / name));
        add_row(name, *removed_place);
        files.push_back(removed / name);
    }
    // Added last, so the four movies of the doomed folder have lower ids and the first probe is
    // expected to be one of theirs.
    const auto kept = add_movie("kept.mp4", test::h264_aac_mp4());
    files.push_back(places / "kept.mp4");

    const WatchedFfprobe ffprobe(dir / "watched");
    std::string seen;
    bool started = false;
    testing::internal::CaptureStderr();
    {
        test::ScopedEnv path("PATH", ffprobe.bin().c_str());
        std::thread pass([&] { run_cover_backfill_pass(request()); });
        // The folder goes while ffprobe works on its first file.
        started = ffprobe.wait_for_first_start(seen);
        // The deletion happens while the first ffprobe waits at the gate, so the removal is
        // complete before the pass can go on to its second movie.
        if (started) {
            EXPECT_TRUE(library::delete_place(library::lock_db(*db)->connection(), *removed_place));
        }
        // Release and join happen whether or not a start was seen. Leaving the block with the
        // thread still joinable would end the whole program, which is why the assertion on started
        // waits until after the join.
        ffprobe.release_first();
        pass.join();
    }
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(started) << "no ffprobe start within 60 s; its signal pipe gave: " << seen;

    // Only the probe already running when the removal answered, then the movie still listed.
    EXPECT_EQ(ffprobe.probed(files), (std::vector<fs::path>{files.front(), files.back()}));
    EXPECT_EQ(err.find("cover backfill"), std::string::npos) << err; // ffmpeg's own lines aside
    EXPECT_TRUE(row(kept).cover.has_value());
    ASSERT_EQ(announcements.size(), 1u);
    EXPECT_EQ(announcements[0].second, std::vector<std::int64_t>{kept});
}

TEST_F(BackfillFixture, AnUnreadableDataFolderAbortsThePass) {
    add_movie("clip.mp4", test::h264_aac_mp4());
    auto r = request();
    r.resolve_app_data_dir = []() -> util::Result<fs::path> {
        return util::fail("resolve app_data_dir: no home");
    };
    testing::internal::CaptureStderr();
    run_cover_backfill_pass(r);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "cover backfill aborted: resolve app_data_dir: no home\n");

    std::ofstream(dir / "file") << "x";
    // A regular file stands in for the data folder, so the folder callback succeeds but no cover
    // folder can be made beneath it.
    r.resolve_app_data_dir = [this]() -> util::Result<fs::path> { return dir / "file"; };
    testing::internal::CaptureStderr();
    run_cover_backfill_pass(r);
    // A reverse search limited to position 0 is a test for the beginning of the text. What follows
    // the fixed prefix is left open.
    EXPECT_EQ(
        testing::internal::GetCapturedStderr().rfind("cover backfill aborted: create cover dir", 0),
        0u);
    EXPECT_TRUE(announcements.empty());
}

TEST_F(BackfillFixture, AnnouncementsAreSpacedDuringAPass) {
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 8; ++i) {
        ids.push_back(add_movie("clip" + std::to_string(i) + ".mp4", test::h264_aac_mp4()));
    }
    const auto interval = 250ms;
    run_cover_backfill_pass(request(), interval);

    // Joining the batches in order must give back the ids exactly, so batching may not lose,
    // repeat or reorder a movie.
    std::vector<std::int64_t> announced;
    for (const auto& [at, batch] : announcements) {
        announced.insert(announced.end(), batch.begin(), batch.end());
    }
    EXPECT_EQ(announced, ids);
    ASSERT_GE(announcements.size(), 2u);
    // Every announcement but the final one comes at least an interval after the previous one.
    for (std::size_t i = 1; i + 1 < announcements.size(); ++i) {
        EXPECT_GE(announcements[i].first - announcements[i - 1].first, interval);
    }
}

TEST_F(BackfillFixture, RequestsOfABurstCoalesceIntoOnePassAfterTheDebounce) {
    add_movie("clip.mp4", test::h264_aac_mp4());
    auto channel = std::make_shared<CoverBackfillChannel>();
    // The requests come 60 ms apart: a debounce far longer than that keeps them one burst
    // however much a loaded machine stretches the gaps.
    const CoverBackfillTiming timing{.debounce = 3000ms};
    std::thread worker([channel, timing] { cover_backfill_thread(channel, timing); });

    constexpr int burst = 5;
    // One counter and one start time per request. Each request resolves the folder through its own
    // callback, so the counters show which request of the burst was actually run.
    std::atomic<int> passes[burst] = {};
    std::atomic<Clock::rep> pass_started[burst] = {};
    Clock::time_point last_send;
    for (int i = 0; i < burst; ++i) {
        auto r = request();
        // The index is copied because the loop goes on before the callback runs. The arrays are
        // captured by reference, since they are shared with the worker until it is joined.
        r.resolve_app_data_dir = [this, &passes, &pass_started, i]() -> util::Result<fs::path> {
            passes[i] += 1;
            pass_started[i] = Clock::now().time_since_epoch().count();
            return app_dir;
        };
        // Taken just before sending, so the measured wait cannot come out shorter than a debounce
        // that starts when the last request arrives.
        last_send = Clock::now();
        ASSERT_TRUE(channel->send(std::move(r)));
        std::this_thread::sleep_for(60ms);
    }
    // Waits for the first announcement instead of a fixed time, and gives up after 60 s so that a
    // pass that never comes fails the test instead of hanging it.
    const auto deadline = Clock::now() + 60s;
    while (announcements.empty() && Clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    // Closing lets the worker finish, and joining it makes the counters final before they are
    // checked.
    channel->close();
    worker.join();

    // Requests 0 to 3 must never have run: the newest request, number 4, replaces them and starts
    // at least 3000 ms after it was sent.
    for (int i = 0; i + 1 < burst; ++i) {
        EXPECT_EQ(passes[i].load(), 0) << "request " << i;
    }
    EXPECT_EQ(passes[burst - 1].load(), 1);
    const Clock::time_point started{Clock::duration{pass_started[burst - 1].load()}};
    EXPECT_GE(started - last_send, timing.debounce);
    EXPECT_EQ(announcements.size(), 1u);
    EXPECT_FALSE(channel->send(request())); // the thread is gone
}

} // namespace
} // namespace movanith::media
