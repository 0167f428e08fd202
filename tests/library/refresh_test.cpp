/*
 * Runs the library refresh on real folders and checks three things: the rows it writes, the
 * summary it returns and the progress events it emits. A test lays out files with touch,
 * refreshes, changes files or rows, refreshes again and compares the movies with a snapshot taken
 * before. The helpers and the refresh each take the database lock, so a test holds no guard while
 * it calls them. Tests that need a change in the middle of the walk make it from a callback that
 * runs inside an event emission. The decisions about throttling, unreadable paths and changed
 * movies are also tested on their own, without a folder.
 */
#include "library/database.hpp"
#include "library/places.hpp"
#include "library/probe_stamp.hpp"
#include "library/refresh.hpp"
#include "support/recording_events.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

namespace movanith::library {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A snapshot of one movie row. The id is part of it, so equal snapshots also show that a row was
// kept and not deleted and inserted again.
struct Row {
    std::int64_t id = 0;
    std::string title;
    std::string children; // "NULL" when absent
    std::string probed_source;
    std::string cover;
    std::string playability;

    bool operator==(const Row&) const = default;
};

// Lets a failed comparison print the row's values. It stands in the same namespace as Row so that
// the test library finds it.
std::ostream& operator<<(std::ostream& out, const Row& row) {
    return out << "{" << row.id << " " << row.title << " " << row.children << " "
               << row.probed_source << " " << row.cover << " " << row.playability << "}";
}

// Emits through a callback, so that a test can act while the walk runs.
class HookedEvents : public test::RecordingEvents {
public:
    // Runs once, inside the first emission and before that event is recorded.
    std::function<void()> on_first_emit;
    std::function<void(const util::Json&)> on_emit;
    bool paced = false; // wait out the throttle after each emission, so every report is emitted

    // The callbacks run first, then the event is recorded, then the pause follows. What a callback
    // does is therefore finished before the walk goes on.
    util::Status emit(std::string_view name, const util::Json& payload) override {
        if (on_first_emit) {
            // Moved out and cleared before the call, so that the hook cannot run a second time,
            // not even if it caused another emission. A moved-from function has no guaranteed
            // state, hence the explicit reset.
            auto hook = std::move(on_first_emit);
            on_first_emit = nullptr;
            hook();
        }
        if (on_emit) {
            on_emit(payload);
        }
        auto status = RecordingEvents::emit(name, payload);
        if (paced) {
            // Waits a little longer than the throttle interval, so the next report is due as soon
            // as it is made.
            std::this_thread::sleep_for(scan_progress_interval + 5ms);
        }
        return status;
    }
};

class Refresh : public ::testing::Test {
protected:
    // The database folder and the place lie side by side, so the walk does not meet the database's
    // own files. Every test starts with one place whose folder exists and is empty.
    void SetUp() override {
        fs::create_directories(dir_ / "data");
        auto opened = open_library_database(dir_ / "data");
        ASSERT_TRUE(opened) << opened.error().message;
        db_ = *opened;
        root_ = (dir_ / "lib").native();
        fs::create_directories(root_);
        place_ = add_place(root_);
    }

    // Takes the lock for itself. A failed insert records a test failure and returns 0.
    std::int64_t add_place(const std::string& path) {
        auto guard = lock_db(*db_);
        auto id = insert_place(guard->connection(), path, std::nullopt);
        EXPECT_TRUE(id) << id.error().message;
        return id.value_or(0);
    }

    void sql(const std::string& statement) {
        auto guard = lock_db(*db_);
        ASSERT_TRUE(guard);
        auto ran = guard->connection().exec(statement);
        ASSERT_TRUE(ran) << statement << ": " << ran.error().message;
    }

    // A file below the place, given by its relative path ("/Show/Show 01.mkv").
    fs::path touch(const std::string& relative, std::string_view content = "") {
        // Joined as text, since the relative path starts with a slash: the path operator / would
        // take it as absolute and drop the root.
        fs::path path = root_ + relative;
        fs::create_directories(path.parent_path());
        // The temporary stream closes at the end of the statement, so the content is on disk
        // before the next step. An existing file is overwritten, which is how tests change a
        // file's size.
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    // For refreshes that are expected to succeed; a test of a failure calls refresh_library_task
    // itself. Events of successive calls gather in the same recorder.
    RefreshSummary refresh() {
        auto summary = refresh_library_task(*db_, events_);
        EXPECT_TRUE(summary) << summary.error().message;
        return summary.value_or(RefreshSummary{});
    }

    // Movies by relative path.
    std::map<std::string, Row> movies(std::int64_t place = 0) {
        auto guard = lock_db(*db_);
        // IFNULL turns absent columns into the text "NULL", so each column can be read as text and
        // compared directly.
        auto statement = guard->connection().prepare(
            "SELECT id, relative_path, place_id, IFNULL(title, 'NULL'), "
            "IFNULL(children_json, 'NULL'), IFNULL(probed_source, 'NULL'), IFNULL(cover, 'NULL'), "
            "IFNULL(playability, 'NULL') FROM movie");
        EXPECT_TRUE(statement);
        std::map<std::string, Row> rows;
        while (statement->step().value_or(false)) {
            // Place 0 means no filter.
            if (place != 0 && *statement->column_int(2) != place) {
                continue;
            }
            // Keyed by the relative path alone. Two places holding the same relative path would
            // overwrite each other here, so a test with such files has to ask for one place.
            rows[*statement->column_text(1)] = Row{
                *statement->column_int(0),  *statement->column_text(3), *statement->column_text(4),
                *statement->column_text(5), *statement->column_text(6), *statement->column_text(7)};
        }
        return rows;
    }

    // Throws when no movie has this path, which fails the test instead of returning an id that
    // looks valid.
    std::int64_t id_of(const std::string& relative) { return movies().at(relative).id; }

    // Progress rows of a movie: episode → position.
    std::map<std::int64_t, double> progress(std::int64_t movie) {
        auto guard = lock_db(*db_);
        auto statement = guard->connection().prepare(
            "SELECT episode, position_secs FROM progress WHERE movie_id = ?1");
        (void)statement->bind_int(1, movie);
        std::map<std::int64_t, double> rows;
        while (statement->step().value_or(false)) {
            rows[*statement->column_int(0)] = *statement->column_double(1);
        }
        return rows;
    }

    // Declared first and so destroyed last: the folder is still there when the fixture lets go of
    // the database inside it.
    test::TempDir dir_{"movanith-refresh"};
    std::shared_ptr<LibraryDb> db_;
    std::string root_;
    std::int64_t place_ = 0;
    HookedEvents events_;
};

TEST(RefreshJson, SummaryAndProgressForms) {
    RefreshSummary summary{{3, 1}, {}, {2}};
    EXPECT_EQ(util::json_text(serialize_refresh_summary(summary)),
              R"({"added":[3,1],"removed":[],"updated":[2]})");
    EXPECT_EQ(util::json_text(serialize_refresh_summary(clone_refresh_summary(summary))),
              R"({"added":[3,1],"removed":[],"updated":[2]})");
    // The largest 64-bit unsigned value does not fit a signed number, so this shows that the count
    // is written unsigned. The quotes in the path have to be escaped.
    EXPECT_EQ(util::json_text(serialize_scan_progress({"/lib/a \"b\".mkv", 18446744073709551615u})),
              R"({"path":"/lib/a \"b\".mkv","found":18446744073709551615})");
}

TEST(ScanProgressThrottle, AtMostOneEmissionPer100msAndTheLastOneKept) {
    test::RecordingEvents events;
    ScanProgressReporter reporter{&events, {}, {}};
    // The times are passed in, so the test needs no waiting. One hour past the clock's origin
    // keeps t0 apart from a default-constructed time.
    auto t0 = std::chrono::steady_clock::time_point{} + 1h;
    throttle_scan_progress(reporter, {"a", 1}, t0); // the first goes out at once
    // Reports b and c come too early and are held back, each replacing the one before. At exactly
    // 100 ms d is due, so the bound is inclusive, and b and c are never sent. Then e waits, until
    // the final call sends it just 60 ms after d.
    throttle_scan_progress(reporter, {"b", 2}, t0 + 50ms);
    throttle_scan_progress(reporter, {"c", 3}, t0 + 99ms);
    throttle_scan_progress(reporter, {"d", 4}, t0 + 100ms); // 100 ms after the first
    throttle_scan_progress(reporter, {"e", 5}, t0 + 150ms);
    emit_scan_progress(reporter, t0 + 160ms); // the end of the refresh
    emit_scan_progress(reporter, t0 + 170ms); // nothing pending any more
    auto sent = events.named(scan_progress_event);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(util::json_text(sent[0].payload), R"({"path":"a","found":1})");
    EXPECT_EQ(util::json_text(sent[1].payload), R"({"path":"d","found":4})");
    EXPECT_EQ(util::json_text(sent[2].payload), R"({"path":"e","found":5})");
}

TEST(ScanProgressThrottle, FailedEmissionStillCountsAsAnAttempt) {
    test::RecordingEvents events;
    // The recorder notes refused events too, so the number of events below counts attempts.
    events.refuse_all(true);
    ScanProgressReporter reporter{&events, {}, {}};
    auto t0 = std::chrono::steady_clock::time_point{} + 1h;
    throttle_scan_progress(reporter, {"a", 1}, t0);
    // Comes 10 ms after the refused report and is held back. If a failure did not start the
    // interval, this call would make a second attempt.
    throttle_scan_progress(reporter, {"b", 2}, t0 + 10ms);
    EXPECT_EQ(events.events().size(), 1u);
    EXPECT_FALSE(reporter.pending == std::nullopt);
}

// Tells whether a path lies clear of the places that could not be read. Paths are compared by
// whole components, so "/Show" covers "/Show/a.mkv" but neither "/Shows/a.mkv" nor "/Show.mkv".
TEST(OutsideUnreadablePaths, ComparesWholeComponents) {
    struct Case {
        std::vector<std::string> unreadable;
        std::string path;
        // Whether the movie is an episode folder. Such a movie is also affected by an unreadable
        // folder below it, since episodes could be hidden there.
        bool multi;
        bool outside;
    };
    // An empty unreadable path is the place folder itself and covers everything. "/Show/extras"
    // leaves the path "/Show" clear for a single file but not for an episode folder, and an
    // unreadable folder two levels down counts as well.
    for (const Case& c : {
             Case{{}, "/a.mkv", false, true},
             Case{{""}, "/a.mkv", false, false},
             Case{{"/Show"}, "/Show/a.mkv", false, false},
             Case{{"/Show"}, "/Show", true, false},
             Case{{"/Show"}, "/Shows/a.mkv", false, true},
             Case{{"/Show"}, "/Show.mkv", false, true},
             Case{{"/Show/extras"}, "/Show", false, true},
             Case{{"/Show/extras"}, "/Show", true, false},
             Case{{"/Show/extras"}, "/Sho", true, true},
             Case{{"/Other", "/Show/x/y"}, "/Show", true, false},
         }) {
        EXPECT_EQ(outside_unreadable_paths(c.unreadable, c.path, c.multi), c.outside)
            << c.path << " multi " << c.multi;
    }
}

// A pure decision from the stored row, the movie found on disk, its new stamp and the unreadable
// paths. No database or file is involved.
TEST(DecideMovieChange, ProtectionProbeResetUpdateAndListChange) {
    const std::string episodes = R"(["/Show 01.mkv","/Show 02.mkv"])";
    const std::string more = R"(["/Show 01.mkv","/Show 02.mkv","/Show 03.mkv"])";
    const std::string new_first = R"(["/Show 00.mkv","/Show 01.mkv","/Show 02.mkv"])";
    // The fields are title, episode list and stamp. A case with another stamp stands for a changed
    // primary file.
    const StoredMovie single{"a", std::nullopt, "stamp"};
    const StoredMovie folder{"Show", episodes, "stamp"};
    struct Case {
        std::string name;
        std::optional<StoredMovie> stored;
        FoundMovie found;
        std::string stamp;
        std::vector<std::string> unreadable;
        // The four flags are, in order: write, probe_reset, list_changed and updated. Empty braces
        // mean the defaults of the type.
        MovieChange change;
    };
    const FoundMovie found_single{"a", "/a.mkv", std::nullopt};
    const FoundMovie found_folder{"Show", "/Show", episodes};
    // An unreadable path at or around a stored movie turns the four flags off, even when the stamp
    // differs. The stored list is enough to make a movie an episode folder, though none was found
    // this time. An episode added at the end keeps the probe results, because the first file is
    // still "/Show 01.mkv". A new first episode, or a folder that became one file, changes the
    // primary file and so resets them.
    for (const Case& c : {
             Case{"new", std::nullopt, found_single, "stamp", {}, {}},
             Case{"new below an unreadable path", std::nullopt, found_single, "stamp", {""}, {}},
             Case{"unchanged", single, found_single, "stamp", {}, {}},
             Case{"never probed",
                  StoredMovie{"a", std::nullopt, std::nullopt},
                  found_single,
                  "stamp",
                  {},
                  {}},
             Case{"file changed", single, found_single, "other", {}, {true, true, false, true}},
             Case{"title changed",
                  single,
                  FoundMovie{"b", "/a.mkv", std::nullopt},
                  "stamp",
                  {},
                  {true, false, false, true}},
             Case{"no stored title",
                  StoredMovie{std::nullopt, std::nullopt, "stamp"},
                  found_single,
                  "stamp",
                  {},
                  {true, false, false, true}},
             Case{"below the unreadable place folder",
                  single,
                  found_single,
                  "other",
                  {""},
                  {false, false, false, false}},
             Case{"below an unreadable folder",
                  single,
                  FoundMovie{"a", "/x/a.mkv", std::nullopt},
                  "other",
                  {"/x"},
                  {false, false, false, false}},
             Case{"beside an unreadable folder",
                  single,
                  found_single,
                  "other",
                  {"/x"},
                  {true, true, false, true}},
             Case{"episode folder holding an unreadable folder",
                  folder,
                  found_folder,
                  "other",
                  {"/Show/extras"},
                  {false, false, false, false}},
             Case{"was an episode folder holding an unreadable folder",
                  folder,
                  FoundMovie{"Show", "/Show", std::nullopt},
                  "stamp",
                  {"/Show/extras"},
                  {false, false, false, false}},
             Case{"episode added at the end",
                  folder,
                  FoundMovie{"Show", "/Show", more},
                  "stamp",
                  {},
                  {true, false, true, true}},
             Case{"new first episode",
                  folder,
                  FoundMovie{"Show", "/Show", new_first},
                  "stamp",
                  {},
                  {true, true, true, true}},
             Case{"episode folder became one file",
                  folder,
                  FoundMovie{"Show", "/Show", std::nullopt},
                  "stamp",
                  {},
                  {true, true, true, true}},
         }) {
        // A null pointer tells the function that no row is stored yet.
        const StoredMovie* stored = c.stored ? &*c.stored : nullptr;
        MovieChange change = decide_movie_change(stored, c.found, c.stamp, c.unreadable);
        EXPECT_EQ(change, c.change)
            << c.name << ": write " << change.write << " probe_reset " << change.probe_reset
            << " list_changed " << change.list_changed << " updated " << change.updated;
    }
}

TEST(FirstEpisodeEntry, OnlyForANonEmptyListOfTexts) {
    EXPECT_EQ(first_episode_entry(std::nullopt), std::nullopt);
    EXPECT_EQ(first_episode_entry("[]"), std::nullopt);
    EXPECT_EQ(first_episode_entry("x"), std::nullopt);
    EXPECT_EQ(first_episode_entry("[1]"), std::nullopt);
    // The first entry in list order is taken. The list is not sorted here, so "/b" wins over "/a".
    EXPECT_EQ(first_episode_entry(R"(["/b","/a"])"), "/b");
}

TEST_F(Refresh, EmptyPlaceTableWritesNothing) {
    sql("DELETE FROM place");
    auto summary = refresh();
    EXPECT_TRUE(summary.added.empty() && summary.removed.empty() && summary.updated.empty());
    // Without a place there is nothing to walk, so not even a final progress report is sent.
    EXPECT_TRUE(events_.events().empty());
}

// Files become episodes of their folder when their name continues the folder's name, as in "Show
// 01", or is just a number, as in "01". Other files are single movies, and so is one named exactly
// like its folder.
TEST_F(Refresh, GroupsFilesIntoSinglesAndEpisodeFolders) {
    // Of these 18 files, three do not count as videos: the text file, the one without an extension
    // and the one that is nothing but a leading dot and mkv.
    for (const char* file : {
             "/Film.mkv",
             "/Show/Show 01.mkv",
             "/Show/Show 02.mkv",
             "/Movie (2010)/Movie (2010).mkv",
             "/Anime/01.mkv",
             "/Anime/02.MKV",
             "/Series/S01E01.mkv",
             "/Pair/Pair.mkv",
             "/Pair/Pair 2.mkv",
             "/Tv/Season 1/Season 1 - 01.mkv",
             "/x.tar.mkv",
             "/notes.txt",
             "/.mkv",
             "/noext",
             "/\xff.mkv",
             "/\xfe/01.mkv",
             "/Caf\xc3\xa9/CAF\xc3\x89 \xd9\xa3.mp4",
             "/Nums/\xe2\x85\xa0\xe2\x85\xa1.avi",
         }) {
        touch(file);
    }
    auto summary = refresh();
    auto rows = movies();
    // Maps each path to its title and episode list. "/Pair" gives two movies: the file named like
    // the folder and the folder itself with the one remaining episode. A single episode is enough
    // to make a folder a movie, as "/Tv/Season 1" shows. Bytes that are not valid UTF-8 become the
    // replacement character in the path and are missing from the title.
    std::map<std::string, std::pair<std::string, std::string>> expected = {
        {"/Film.mkv", {"Film", "NULL"}},
        {"/Show", {"Show", R"(["/Show 01.mkv","/Show 02.mkv"])"}},
        {"/Movie (2010)/Movie (2010).mkv", {"Movie (2010)", "NULL"}},
        {"/Anime", {"Anime", R"(["/01.mkv","/02.MKV"])"}},
        {"/Series/S01E01.mkv", {"S01E01", "NULL"}},
        {"/Pair/Pair.mkv", {"Pair", "NULL"}},
        {"/Pair", {"Pair", R"(["/Pair 2.mkv"])"}},
        {"/Tv/Season 1", {"Season 1", R"(["/Season 1 - 01.mkv"])"}},
        {"/x.tar.mkv", {"x.tar", "NULL"}},
        {"/\xef\xbf\xbd.mkv", {"", "NULL"}},
        {"/\xef\xbf\xbd/01.mkv", {"01", "NULL"}},
        {"/Caf\xc3\xa9", {"Caf\xc3\xa9", "[\"/CAF\xc3\x89 \xd9\xa3.mp4\"]"}},
        {"/Nums", {"Nums", "[\"/\xe2\x85\xa0\xe2\x85\xa1.avi\"]"}},
    };
    // The sizes are compared first. Together with the lookups below this proves that there are no
    // extra rows.
    ASSERT_EQ(rows.size(), expected.size());
    for (const auto& [path, want] : expected) {
        ASSERT_TRUE(rows.contains(path)) << path;
        EXPECT_EQ(rows[path].title, want.first) << path;
        EXPECT_EQ(rows[path].children, want.second) << path;
        EXPECT_EQ(rows[path].playability, "NULL");
    }
    EXPECT_EQ(summary.added.size(), expected.size());
    EXPECT_TRUE(summary.updated.empty());
    EXPECT_TRUE(summary.removed.empty());

    // Stamps name the primary file.
    EXPECT_EQ(rows["/Show"].probed_source, probe_source_stamp(root_ + "/Show/Show 01.mkv"));
    EXPECT_EQ(rows["/Film.mkv"].probed_source, probe_source_stamp(root_ + "/Film.mkv"));

    // The last report counts every video file, not movies.
    auto reports = events_.named(scan_progress_event);
    ASSERT_FALSE(reports.empty());
    // 15 videos make 13 movies, since Show and Anime each join two files.
    EXPECT_EQ(reports.back().payload["found"], 15);
    EXPECT_EQ(reports.front().payload["path"], root_);
}

// Each stamp is the one of the movie's primary file as read from its path: the first episode
// in list order whatever order the folder lists them in, a link's target, and for names that
// are not valid UTF-8 the path text (which names no file).
TEST_F(Refresh, StampsAreThoseOfThePrimaryFiles) {
    for (const char* file : {"/Show/Show 05.mkv", "/Show/Show 03.mkv", "/Show/Show 04.mkv",
                             "/Show/Show 02.mkv", "/Film.mkv", "/\xff.mkv", "/\xfe/Show 01.mkv",
                             "/Odd/Odd !\xfe.mkv", "/Odd/Odd b.mkv", "/Films/one.mkv"}) {
        touch(file, "content");
    }
    // Created last and with 19 bytes, where the other files have 7, so the size in the stamp tells
    // which episode was used.
    touch("/Show/Show 01.mkv", "a longer first file");
    // The link is a movie of its own. Its stamp carries the link's path but the size of the
    // target, 7 bytes.
    fs::create_symlink(root_ + "/Film.mkv", root_ + "/Films/linked.mkv");
    refresh();
    auto rows = movies();
    ASSERT_EQ(rows.size(), 7u);
    for (const auto& [relative, row] : rows) {
        // Turns the text "NULL" back into an absent list, which is what primary_media_path needs
        // to treat the row as a single file.
        std::optional<std::string> children;
        if (row.children != "NULL") {
            children = row.children;
        }
        EXPECT_EQ(row.probed_source,
                  probe_source_stamp(primary_media_path(root_ + relative, children)))
            << relative;
    }
    EXPECT_TRUE(rows["/Show"].probed_source.starts_with(root_ + "/Show/Show 01.mkv:19:"));
    EXPECT_TRUE(
        rows["/Films/linked.mkv"].probed_source.starts_with(root_ + "/Films/linked.mkv:7:"));
    // The path text with the replacement character names no file on disk, so the stamp is the path
    // alone, without the size that the other stamps carry.
    EXPECT_EQ(rows["/\xef\xbf\xbd.mkv"].probed_source, root_ + "/\xef\xbf\xbd.mkv");
    EXPECT_EQ(rows["/Odd"].probed_source, root_ + "/Odd/Odd !\xef\xbf\xbd.mkv");
}

TEST_F(Refresh, ExtensionSettingIsLowerCasedAndFallsBackToTheDefaults) {
    touch("/a.mkv");
    touch("/b.MkV");
    touch("/c.mp4");
    // A trailing dot gives the empty extension; no dot, or a leading one only, gives none.
    touch("/d.");
    touch("/README");
    touch("/.hidden");
    struct Case {
        const char* setting;
        std::vector<std::string> found;
    };
    // Extensions are compared without the dot, so ".mkv" finds nothing. A list that is empty,
    // unreadable or mixed with a number falls back to the defaults. An empty text in the list
    // finds "/d.", but not the names that have no extension at all.
    for (const Case& c : {
             Case{R"(["MKV"])", {"/a.mkv", "/b.MkV"}},
             Case{R"([".mkv"])", {}},
             Case{R"([])", {"/a.mkv", "/b.MkV", "/c.mp4"}},
             Case{"not json", {"/a.mkv", "/b.MkV", "/c.mp4"}},
             Case{R"(["mp4", 3])", {"/a.mkv", "/b.MkV", "/c.mp4"}},
             Case{R"(["mkv", ""])", {"/a.mkv", "/b.MkV", "/d."}},
         }) {
        // Starts each case without movies, so that a row from the case before cannot be taken for
        // one found now.
        sql("DELETE FROM movie");
        sql(std::string(
                "INSERT OR REPLACE INTO config (key, value) VALUES ('search_extensions', '") +
            c.setting + "')");
        refresh();
        std::vector<std::string> found;
        // The map is ordered by path, which is why the expected lists are written in that order.
        for (const auto& [path, row] : movies()) {
            found.push_back(path);
        }
        EXPECT_EQ(found, c.found) << c.setting;
    }
}

TEST_F(Refresh, UnchangedFilesAreReportedNowhere) {
    touch("/a.mkv", "1");
    touch("/Show/Show 1.mkv", "1");
    refresh();
    auto before = movies();
    auto summary = refresh();
    EXPECT_TRUE(summary.added.empty() && summary.removed.empty() && summary.updated.empty());
    // Ids are compared as well, so the second refresh may not replace rows with equal new ones.
    EXPECT_EQ(movies(), before);
}

// Rows of a table made before stamps existed: the stamp is written, the probe results stay and
// nothing is reported.
TEST_F(Refresh, RowWithoutAStampGetsItQuietly) {
    fs::path file = touch("/a.mkv", "1");
    refresh();
    // Makes the row look as if it had been probed but never stamped.
    sql("UPDATE movie SET probed_source = NULL, playability = 'direct', probed_at = 1");
    auto summary = refresh();
    EXPECT_TRUE(summary.updated.empty());
    auto rows = movies();
    EXPECT_EQ(rows["/a.mkv"].probed_source, probe_source_stamp(file));
    EXPECT_EQ(rows["/a.mkv"].playability, "direct");
}

TEST_F(Refresh, ChangedFileLosesItsProbeCacheAndCoverAfterTheCommit) {
    fs::path file = touch("/a.mkv", "1");
    touch("/b.mkv", "1");
    refresh();
    // The covers lie outside the place folder. Both movies get one, so that deleting the wrong
    // file would show.
    fs::path cover_a = dir_ / "cover" / "a.jpg";
    fs::path cover_b = dir_ / "cover" / "b.jpg";
    fs::create_directories(cover_a.parent_path());
    std::ofstream(cover_a) << "jpeg";
    std::ofstream(cover_b) << "jpeg";
    sql("UPDATE movie SET cover = '" + cover_a.native() +
        "', playability = 'direct', container = 'mkv', duration = 5, probed_at = 1 WHERE "
        "relative_path = '/a.mkv'");
    sql("UPDATE movie SET cover = '" + cover_b.native() +
        "', playability = 'direct', probed_at = 1 WHERE relative_path = '/b.mkv'");

    // Grows from 1 to 14 bytes, so the stamp differs even if the file system's clock has not
    // advanced since the first write.
    touch("/a.mkv", "longer content");
    auto summary = refresh();
    EXPECT_EQ(summary.updated, std::vector<std::int64_t>{id_of("/a.mkv")});
    auto rows = movies();
    // The row forgets its cover and the file is deleted with it, while the new stamp is stored so
    // that the next refresh finds nothing changed. Movie b keeps its row and its file.
    EXPECT_EQ(rows["/a.mkv"].cover, "NULL");
    EXPECT_EQ(rows["/a.mkv"].playability, "NULL");
    EXPECT_EQ(rows["/a.mkv"].probed_source, probe_source_stamp(file));
    EXPECT_EQ(rows["/b.mkv"].cover, cover_b.native());
    EXPECT_EQ(rows["/b.mkv"].playability, "direct");
    EXPECT_FALSE(fs::exists(cover_a));
    EXPECT_TRUE(fs::exists(cover_b));
}

TEST_F(Refresh, NewFirstEpisodeResetsTheProbeAndMovesPositions) {
    // Sorted, these are episodes 1, 2 and 3. The names leave room for a new first episode, which
    // moves the others up by one.
    touch("/Show/Show a.mkv");
    touch("/Show/Show c.mkv");
    touch("/Show/Show d.mkv");
    refresh();
    std::int64_t show = id_of("/Show");
    sql("UPDATE movie SET playability = 'direct' WHERE id = " + std::to_string(show));
    // Episode 0, episode 2 (c), episode 3 (d, about to leave), episode 9 (beyond the list).
    sql("INSERT INTO progress (movie_id, episode, position_secs, updated_at) VALUES (" +
        std::to_string(show) + ", 0, 10, 1), (" + std::to_string(show) + ", 2, 20, 2), (" +
        std::to_string(show) + ", 3, 30, 3), (" + std::to_string(show) + ", 9, 90, 9)");

    // The list a, c, d becomes 0, a, c. Progress follows the file: c moves from episode 2 to 3.
    // The old position of d at episode 3 goes away with its file, as does the one at episode 9,
    // which matched no entry. Episode 0 stays where it is.
    touch("/Show/Show 0.mkv");
    fs::remove(root_ + "/Show/Show d.mkv");
    auto summary = refresh();
    EXPECT_EQ(summary.updated, std::vector<std::int64_t>{show});
    EXPECT_TRUE(summary.added.empty());
    auto row = movies()["/Show"];
    EXPECT_EQ(row.children, R"(["/Show 0.mkv","/Show a.mkv","/Show c.mkv"])");
    EXPECT_EQ(row.playability, "NULL"); // the primary file changed
    EXPECT_EQ(progress(show), (std::map<std::int64_t, double>{{0, 10}, {3, 20}}));

    // The moved row keeps its own time stamp.
    auto guard = lock_db(*db_);
    auto statement = guard->connection().prepare(
        "SELECT updated_at FROM progress WHERE movie_id = ?1 AND episode = 3");
    (void)statement->bind_int(1, show);
    ASSERT_TRUE(statement->step().value_or(false));
    EXPECT_EQ(*statement->column_int(0), 2);
}

TEST_F(Refresh, EpisodeAddedAtTheEndKeepsTheProbeCache) {
    touch("/Show/Show 1.mkv");
    refresh();
    std::int64_t show = id_of("/Show");
    sql("UPDATE movie SET playability = 'remux' WHERE id = " + std::to_string(show));
    // Sorts after the first episode, so the primary file and with it the probe results stay valid.
    // The movie is still reported as updated, because its list changed.
    touch("/Show/Show 2.mkv");
    auto summary = refresh();
    EXPECT_EQ(summary.updated, std::vector<std::int64_t>{show});
    EXPECT_EQ(movies()["/Show"].playability, "remux");
}

TEST_F(Refresh, RenamedEpisodeFolderIsANewMovie) {
    touch("/Show/Show 1.mkv");
    refresh();
    std::int64_t old_id = id_of("/Show");
    sql("INSERT INTO progress (movie_id, episode, position_secs) VALUES (" +
        std::to_string(old_id) + ", 1, 5)");
    // Both the folder and the file are renamed, so that the file name still continues the folder
    // name and the result is again an episode folder. A movie is recognised by its path, so the
    // new one starts without the old progress.
    fs::rename(root_ + "/Show", root_ + "/Shows");
    fs::rename(root_ + "/Shows/Show 1.mkv", root_ + "/Shows/Shows 1.mkv");
    auto summary = refresh();
    EXPECT_EQ(summary.removed, std::vector<std::int64_t>{old_id});
    EXPECT_EQ(summary.added, std::vector<std::int64_t>{id_of("/Shows")});
    EXPECT_TRUE(progress(id_of("/Shows")).empty());
    EXPECT_TRUE(progress(old_id).empty());
}

TEST_F(Refresh, UnreadableEntriesProtectWhatLiesBelowThem) {
    touch("/Kept/kept.mkv");
    touch("/Gone/gone.mkv");
    touch("/Show/Show 1.mkv");
    // Not a video, so this folder adds nothing to the list of episodes. It can still become
    // unreadable and then protects the episode folder above it.
    touch("/Show/extras/x.txt");
    refresh();
    auto before = movies();

    // Dangling links cannot be examined: their folders become unreadable.
    fs::remove(root_ + "/Kept/kept.mkv");
    fs::create_symlink(root_ + "/nowhere", root_ + "/Kept/dangling.mkv");
    touch("/Kept/new.mkv");
    // The control case: its folder can still be read, so this movie really has to be removed.
    fs::remove(root_ + "/Gone/gone.mkv");
    fs::remove(root_ + "/Show/Show 1.mkv");
    fs::create_symlink(root_ + "/nowhere", root_ + "/Show/extras/link");

    auto summary = refresh();
    auto rows = movies();
    // Compared with the whole old row, so a protected movie is neither deleted nor changed, even
    // though its file is gone.
    EXPECT_EQ(rows.at("/Kept/kept.mkv"), before.at("/Kept/kept.mkv"));
    EXPECT_EQ(rows.at("/Show"), before.at("/Show")); // unreadable folder inside the episode folder
    EXPECT_FALSE(rows.contains("/Gone/gone.mkv"));
    EXPECT_EQ(summary.removed, std::vector<std::int64_t>{before.at("/Gone/gone.mkv").id});
    // Protection covers stored rows. A new file found in an unreadable folder is still added.
    EXPECT_EQ(summary.added, std::vector<std::int64_t>{rows.at("/Kept/new.mkv").id});
    EXPECT_TRUE(summary.updated.empty());
}

TEST_F(Refresh, PlaceThatCannotBeListedKeepsItsMovies) {
    touch("/a.mkv");
    std::string other_root = (dir_ / "other").native();
    fs::create_directories(other_root);
    std::ofstream(other_root + "/b.mkv") << "";
    std::int64_t other = add_place(other_root);
    refresh();
    auto before = movies(place_);
    ASSERT_EQ(before.size(), 1u);

    // The first folder is missing and so cannot be listed, while the second is merely empty. An
    // empty folder means that its movies are gone; a missing one says nothing about them, as when
    // a drive is not mounted.
    fs::remove_all(root_);
    fs::remove(other_root + "/b.mkv");
    auto summary = refresh();
    EXPECT_EQ(movies(place_), before);
    EXPECT_TRUE(movies(other).empty());
    EXPECT_EQ(summary.removed.size(), 1u);

    // A place folder that is a file cannot be listed either.
    std::ofstream(root_) << "file";
    refresh();
    EXPECT_EQ(movies(place_), before);
}

TEST_F(Refresh, FolderVanishingDuringTheWalkKeepsItsMovies) {
    touch("/A/a.mkv");
    touch("/c.mkv");
    refresh();
    auto before = movies();
    fs::remove(root_ + "/c.mkv");
    // The folder goes away after the walk entered it and before it is listed.
    events_.paced = true;
    // The report naming a folder is made before that folder is listed. Pacing is on so that this
    // report is really emitted and not held back by the throttle; otherwise the callback would
    // miss its moment.
    events_.on_emit = [&](const util::Json& payload) {
        if (payload["path"] == root_ + "/A") {
            fs::remove_all(root_ + "/A");
        }
    };
    auto summary = refresh();
    // Shows that the callback did run. Without this check the test could pass although the folder
    // was never removed.
    EXPECT_FALSE(fs::exists(root_ + "/A"));
    EXPECT_EQ(movies().at("/A/a.mkv"), before.at("/A/a.mkv"));
    // The file missing from a readable folder is still removed, so one lost folder does not stop
    // the clean-up elsewhere.
    EXPECT_EQ(summary.removed, std::vector<std::int64_t>{before.at("/c.mkv").id});
}

TEST_F(Refresh, UnlistableFolderAsAnUnprivilegedUser) {
    // The permission change below has no effect for root, so the case cannot be set up.
    if (::geteuid() == 0) {
        GTEST_SKIP() << "root reads folders whatever their permissions";
    }
    touch("/Locked/a.mkv");
    touch("/b.mkv");
    refresh();
    auto before = movies();
    // The file is really gone, so nothing but the protection of the unreadable folder can keep its
    // row.
    fs::remove(root_ + "/Locked/a.mkv");
    fs::remove(root_ + "/b.mkv");
    fs::permissions(root_ + "/Locked", fs::perms::none);
    auto summary = refresh();
    // Restored before the checks, so that the temporary folder can be deleted however they turn
    // out.
    fs::permissions(root_ + "/Locked", fs::perms::owner_all);
    EXPECT_TRUE(movies().contains("/Locked/a.mkv"));
    EXPECT_EQ(summary.removed, std::vector<std::int64_t>{before.at("/b.mkv").id});
}

TEST_F(Refresh, LinkLoopIsWalkedOnceAndDepthIsLimited) {
    touch("/Loop/inner/Loop 1.mkv");
    // The first link leads from inside Loop back to Loop, and the second opens another way in from
    // the place. A walk that did not remember its folders would find the same file under several
    // paths.
    fs::create_symlink("..", root_ + "/Loop/inner/up");
    fs::create_symlink(root_ + "/Loop", root_ + "/Again");
    std::string deep;
    // Builds one chain of 33 nested folders with a video in each, so that the deepest video
    // allowed and the first one beyond it are both present.
    for (int level = 1; level <= 33; ++level) {
        deep += "/d" + std::to_string(level);
        touch(deep + "/f" + std::to_string(level) + ".mkv");
    }
    refresh();
    auto rows = movies();
    // Folder d32 lies 32 levels below the place and is walked; d33 is not.
    std::string d32 = deep.substr(0, deep.rfind("/d33"));
    EXPECT_TRUE(rows.contains(d32 + "/f32.mkv"));
    EXPECT_FALSE(rows.contains(deep + "/f33.mkv"));
    std::size_t loop_movies = 0;
    for (const auto& [path, row] : rows) {
        // Matched by file name, because the walk may reach the folder through the link or
        // directly, and the path depends on which comes first.
        if (path.find("Loop 1.mkv") != std::string::npos) {
            ++loop_movies;
        }
    }
    EXPECT_EQ(loop_movies, 1u);
    // The 32 videos above the depth limit and the one in the loop.
    EXPECT_EQ(rows.size(), 33u);
}

TEST_F(Refresh, FailedTransactionChangesNothing) {
    touch("/a.mkv", "1");
    touch("/gone.mkv");
    refresh();
    fs::path cover = dir_ / "a.jpg";
    std::ofstream(cover) << "jpeg";
    sql("UPDATE movie SET cover = '" + cover.native() +
        "', playability = 'direct' WHERE relative_path = '/a.mkv'");
    // Makes the insert of one movie fail, after the refresh has other work to do in the same
    // transaction. The title zz is the name of the file created below.
    sql("CREATE TRIGGER boom BEFORE INSERT ON movie WHEN NEW.title = 'zz' "
        "BEGIN SELECT RAISE(ABORT, 'forced failure'); END");
    auto before = movies();

    touch("/a.mkv", "changed"); // a probe reset and a cover to delete, before the failure
    fs::remove(root_ + "/gone.mkv");
    touch("/new.mkv");
    touch("/zz.mkv");
    // Called directly, since the refresh helper would count the failure as a test failure.
    auto summary = refresh_library_task(*db_, events_);
    ASSERT_FALSE(summary);
    EXPECT_NE(summary.error().message.find("forced failure"), std::string::npos)
        << summary.error().message;
    // The removed movie is back, the changed one keeps its probe results and the other new one is
    // absent. The cover file also survives, because files are deleted only once the commit has
    // succeeded; a rollback could not bring them back.
    EXPECT_EQ(movies(), before);
    EXPECT_TRUE(fs::exists(cover));

    // The connection is usable again and the next refresh goes through.
    sql("DROP TRIGGER boom");
    // The same differences are found again: two movies to add and the stale cover to delete.
    auto next = refresh();
    EXPECT_EQ(next.added.size(), 2u);
    EXPECT_FALSE(fs::exists(cover));
}

TEST_F(Refresh, PoisonedLockIsReportedAndNothingIsWalked) {
    touch("/a.mkv");
    {
        // In its own block, so that the lock is free again and the refresh meets the poisoned
        // state instead of waiting.
        auto guard = lock_db(*db_);
        guard->mark_poisoned();
    }
    auto summary = refresh_library_task(*db_, events_);
    ASSERT_FALSE(summary);
    EXPECT_EQ(summary.error().message,
              "db lock poisoned: poisoned lock: another task failed inside");
    // The lock is checked before the walk starts, so no progress is reported either.
    EXPECT_TRUE(events_.events().empty());
}

TEST_F(Refresh, PlacesChangedDuringTheWalk) {
    touch("/a.mkv");
    std::string other_root = (dir_ / "other").native();
    fs::create_directories(other_root);
    std::ofstream(other_root + "/b.mkv") << "";
    std::int64_t other = add_place(other_root);
    std::string late_root = (dir_ / "late").native();
    std::int64_t late = 0;
    // The walk holds no lock: remove one place and add another while it runs.
    events_.on_first_emit = [&]() {
        // This runs on the walk's own call path. If the walk held the lock here, the hook could
        // not get it.
        auto guard = lock_db(*db_);
        ASSERT_TRUE(delete_place(guard->connection(), other));
        auto added = insert_place(guard->connection(), late_root, std::nullopt);
        ASSERT_TRUE(added);
        // The new row may get the id of the place just removed, since SQLite can reuse the highest
        // one. Its folder was never walked, so an id match alone must not lead to deletion.
        late = *added;
        ASSERT_TRUE(guard->connection().exec(
            "INSERT INTO movie (relative_path, place_id, title) VALUES ('/late.mkv', " +
            std::to_string(late) + ", 'late')"));
    };
    auto summary = refresh();
    // Just "/a.mkv" is added. The walk may have found "/b.mkv", but its place no longer exists
    // when the results are written, so it is dropped.
    EXPECT_EQ(summary.added.size(), 1u);
    EXPECT_TRUE(summary.removed.empty());
    EXPECT_EQ(movies(place_).size(), 1u);
    EXPECT_FALSE(movies().contains("/b.mkv"));
    // Not walked, so not deleted, even when it took over the removed place's id.
    EXPECT_EQ(movies(late).size(), 1u);
}

TEST_F(Refresh, ReportsProgressAndTheLastPendingReport) {
    for (int i = 0; i < 50; ++i) {
        touch("/f" + std::to_string(i) + ".mkv");
    }
    // Not a video, so it does not raise the count.
    touch("/zz-last.txt");
    refresh();
    auto reports = events_.named(scan_progress_event);
    ASSERT_GE(reports.size(), 1u);
    // However fast the walk is, the report held back last is sent at the end, so the final count
    // is complete.
    EXPECT_EQ(reports.back().payload["found"], 50);
    EXPECT_TRUE(reports.back().payload["path"].get<std::string>().starts_with(root_ + "/"));
    EXPECT_TRUE(emit_library_refresh(events_, RefreshSummary{{1}, {}, {}}));
    auto refreshed = events_.named(library_refresh_event);
    ASSERT_EQ(refreshed.size(), 1u);
    EXPECT_EQ(util::json_text(refreshed[0].payload), R"({"added":[1],"removed":[],"updated":[]})");
}

} // namespace
} // namespace movanith::library
