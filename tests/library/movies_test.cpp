/*
 * Runs the movie operations against a library database in a temporary folder and compares rows,
 * file paths, JSON texts and error messages with exact expected values. The database tests first
 * write rows through add_movie or plain SQL and then hold one lock for the calls under test. The
 * fixture's helpers take that same lock, so they run before a test takes its own guard. The tests
 * of episode files and of JSON build their Movie values by hand and need no database.
 */
#include "library/movies.hpp"
#include "library_fixture.hpp"
#include "util/json.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

using namespace movanith::library;
using movanith::library::test_fixture::LibraryFixture;

namespace {

class Movies : public LibraryFixture {
protected:
    // The base has to run first, because it opens the database that exec writes to. The two places
    // get fixed ids so that tests can name them in SQL, and two different folders so that a path
    // built from the wrong place shows.
    void SetUp() override {
        LibraryFixture::SetUp();
        exec("INSERT INTO place (id, path) VALUES (1, '/srv/films'), (2, '/srv/other')");
    }

    // Takes the lock, so the caller must not hold it. A missing title is stored as NULL. Ids rise
    // in the order of the calls, starting at 1 on an empty table, which is why tests can list
    // expected ids in insertion order.
    std::int64_t add_movie(const std::optional<std::string>& title, std::string relative_path,
                           std::int64_t place_id = 1) {
        auto guard = lock_db(*db).value();
        auto insert = guard->prepare(
            "INSERT INTO movie (title, relative_path, place_id) VALUES (?1, ?2, ?3)");
        EXPECT_TRUE(insert);
        EXPECT_TRUE(insert->bind_optional_text(1, title));
        EXPECT_TRUE(insert->bind_text(2, relative_path));
        EXPECT_TRUE(insert->bind_int(3, place_id));
        EXPECT_TRUE(insert->run());
        // Read while the guard is still held, so that another insert on this connection cannot
        // change the value first.
        return guard->last_insert_rowid();
    }

    // Keeps the order in which list_movies returns the rows, so comparing the result checks
    // sorting as well as membership. A failed query records a test failure and yields an empty
    // vector. The lock is taken here and released on return.
    std::vector<std::int64_t> ids_of(const MoviesQuery& query) {
        auto guard = lock_db(*db).value();
        auto movies = list_movies(*guard, query);
        EXPECT_TRUE(movies) << movies.error().message;
        std::vector<std::int64_t> ids;
        for (const Movie& movie : movies.value_or(std::vector<Movie>{})) {
            ids.push_back(movie.id);
        }
        return ids;
    }

    // Leaves offset and limit unset, so the result is not cut to a page.
    std::vector<std::int64_t> ids_matching(const std::string& search) {
        return ids_of(MoviesQuery{std::nullopt, std::nullopt, search});
    }
};

// Keeps the order of movie.progress, so that a comparison with a sorted list also proves the order
// of the entries.
std::vector<std::int64_t> progress_episodes(const Movie& movie) {
    std::vector<std::int64_t> episodes;
    for (const PlaybackProgress& entry : movie.progress) {
        episodes.push_back(entry.episode);
    }
    return episodes;
}

// Whole seconds, to match the unit of the stored time columns. The checks that use it allow 60
// seconds of slack, so a slow run between the write and the check does not fail.
std::int64_t now_unix() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

} // namespace

TEST_F(Movies, LoadMovieReadsTheRowAndItsProgressInEpisodeOrder) {
    std::int64_t id = add_movie("Film", "/Film.mkv");
    // A row with no title and in the second place, to show that absent columns and the other
    // folder are read for the right movie.
    std::int64_t bare = add_movie(std::nullopt, "/bare.mkv", 2);
    exec("UPDATE movie SET duration = 5400.5, width = 1920, height = 1080, container = 'mkv', "
         "playability = 'remux', added_at = 1700000000 WHERE id = " +
         std::to_string(id));
    // The episodes go in as 3, 0, 1, so the expected 0, 1, 3 can come neither from insertion order
    // nor from its reverse.
    exec("INSERT INTO progress (movie_id, episode, position_secs, updated_at) VALUES (" +
         std::to_string(id) + ", 3, 30, 3), (" + std::to_string(id) + ", 0, 1.5, 1), (" +
         std::to_string(id) + ", 1, 10, 2)");

    auto guard = lock_db(*db).value();
    auto movie = load_movie(*guard, id).value();
    ASSERT_TRUE(movie);
    EXPECT_EQ(movie->title, "Film");
    EXPECT_EQ(movie->relative_path, "/Film.mkv");
    EXPECT_EQ(movie->place_id, 1);
    // The place path and the relative path are joined as they stand: "/srv/films" followed by
    // "/Film.mkv". The slash comes from the relative path.
    EXPECT_EQ(movie->path, "/srv/films/Film.mkv");
    EXPECT_EQ(movie->duration, 5400.5);
    EXPECT_EQ(movie->width, 1920);
    EXPECT_EQ(movie->container, "mkv");
    // This column was never written; its NULL has to arrive as an absent value and not as an empty
    // text.
    EXPECT_EQ(movie->video_codec, std::nullopt);
    EXPECT_EQ(movie->playability, "remux");
    EXPECT_EQ(movie->added_at, 1700000000);
    EXPECT_EQ(progress_episodes(*movie), (std::vector<std::int64_t>{0, 1, 3}));
    EXPECT_EQ(movie->progress[0].position_secs, 1.5);
    EXPECT_EQ(movie->progress[0].updated_at, 1);

    auto other = load_movie(*guard, bare).value();
    ASSERT_TRUE(other);
    EXPECT_EQ(other->title, std::nullopt);
    EXPECT_EQ(other->path, "/srv/other/bare.mkv");
    EXPECT_TRUE(other->progress.empty());
    EXPECT_GE(other->added_at, now_unix() - 60); // the column default

    // An unknown id is a success that holds nothing. The outer result tells whether the read
    // worked, the inner one whether the row exists.
    auto missing = load_movie(*guard, 999);
    ASSERT_TRUE(missing) << missing.error().message;
    EXPECT_FALSE(*missing);
}

// The search text is looked for as a plain piece of the title. The titles are chosen so that a
// wildcard reading would give other ids: as a LIKE pattern, "5%_" would match "5 x" too.
TEST_F(Movies, SearchMatchesWildcardsAndBackslashLiterally) {
    std::int64_t five_x = add_movie("5 x", "/a");
    std::int64_t five_pu = add_movie("Take 5%_ now", "/b");
    std::int64_t backslash = add_movie("back\\slash", "/c");
    std::int64_t plain = add_movie("Backslash", "/d");
    std::int64_t untitled = add_movie(std::nullopt, "/e");
    std::int64_t percent = add_movie("100% Pure", "/f");
    std::int64_t under = add_movie("under_score", "/g");

    struct Case {
        std::string search;
        std::vector<std::int64_t> ids;
    };
    // Expected ids stand in insertion order. An empty search also lists the untitled movie, which
    // the other searches do not find. Letter case is ignored, so "back" finds two titles, while
    // "BACKSLASH" misses the one with a backslash in the middle. Blanks count: "5 " finds "5 x"
    // but not "Take 5%_ now".
    const std::vector<Case> cases = {
        {"", {five_x, five_pu, backslash, plain, untitled, percent, under}},
        {"5%_", {five_pu}},
        {"%", {five_pu, percent}},
        {"_", {five_pu, under}},
        {"\\", {backslash}},
        {"k\\s", {backslash}},
        {"BACKSLASH", {plain}},
        {"back", {backslash, plain}},
        {"5 ", {five_x}},
        {" ", {five_x, five_pu, percent}},
        {"under score", {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ids_matching(c.search), c.ids) << "search [" << c.search << "]";
    }
    // A query without a search behaves like one with an empty search: the seven movies come back.
    EXPECT_EQ(ids_of(MoviesQuery{}).size(), 7u);
}

// A limit is forced into the range 1 to 10000 and a negative offset becomes 0. The last check
// pages inside a search: ids 5, 15, 25 and 35 are the first matches, so offset 1 with limit 3
// starts at 15.
TEST_F(Movies, PagesClampTheLimitAndOffset) {
    // Writes ids 1 to 10050 in one statement, 50 rows more than the largest page, so that the
    // upper bound of the limit can be seen. Ids without gaps let a page be checked by its first id
    // and its length.
    exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10050) "
         "INSERT INTO movie (id, title, relative_path, place_id) "
         "SELECT i, 'M' || i, '/m' || i, 1 FROM n");

    struct Case {
        std::optional<std::int64_t> offset;
        std::optional<std::int64_t> limit;
        std::size_t count;
        std::int64_t first;
    };
    // Limits 0 and -5 give one row and 20000 gives 10000. Without a limit the whole table comes
    // back and the offset is ignored, as offset 7 still starts at id 1. Offset 10040 with limit 20
    // reaches the end after 10 rows, ids 10041 to 10050. An offset beyond the table gives an empty
    // page, for which first is not compared.
    const Case cases[] = {
        {std::nullopt, 0, 1, 1},
        {std::nullopt, 1, 1, 1},
        {std::nullopt, -5, 1, 1},
        {std::nullopt, 2, 2, 1},
        {5, 0, 1, 6},
        {-3, 10, 10, 1},
        {0, 10, 10, 1},
        {7, std::nullopt, 10050, 1},
        {std::nullopt, 20000, 10000, 1},
        {10040, 20, 10, 10041},
        {20000, 10, 0, 0},
    };
    for (const Case& c : cases) {
        auto ids = ids_of(MoviesQuery{c.offset, c.limit, std::nullopt});
        EXPECT_EQ(ids.size(), c.count)
            << "offset " << c.offset.value_or(-999) << " limit " << c.limit.value_or(-999);
        if (!ids.empty()) {
            EXPECT_EQ(ids.front(), c.first);
            // Starts at the second id, since each is compared with the one before. The assertion
            // ends the test at the first gap, so a wrong page of 10000 rows does not print
            // thousands of failures.
            for (std::size_t i = 1; i < ids.size(); ++i) {
                ASSERT_EQ(ids[i], ids[i - 1] + 1);
            }
        }
    }
    // A search and a page combine: titles holding 5 in ascending id order.
    EXPECT_EQ(ids_of(MoviesQuery{1, 3, "5"}), (std::vector<std::int64_t>{15, 25, 35}));
}

TEST_F(Movies, ListedMoviesCarryOnlyTheirOwnProgress) {
    std::int64_t a = add_movie("A", "/a");
    std::int64_t b = add_movie("B", "/b");
    std::int64_t c = add_movie("C", "/c");
    // The rows alternate between C and A, and both movies get their higher episode first. The
    // progress therefore has to be grouped by movie and sorted by episode, whatever order it is
    // stored in.
    exec("INSERT INTO progress (movie_id, episode, position_secs) VALUES "
         "(" +
         std::to_string(c) + ", 2, 1), (" + std::to_string(a) + ", 5, 1), (" + std::to_string(a) +
         ", 0, 1), (" + std::to_string(c) + ", 1, 1)");

    auto guard = lock_db(*db).value();
    // Offset 1 and limit 1 select just B, which has no progress. The entries of A and C lie
    // outside the page and must not end up on B.
    auto page = list_movies(*guard, MoviesQuery{1, 1, std::nullopt}).value();
    ASSERT_EQ(page.size(), 1u);
    EXPECT_EQ(page[0].id, b);
    EXPECT_TRUE(page[0].progress.empty());

    auto all = list_movies(*guard, MoviesQuery{}).value();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(progress_episodes(all[0]), (std::vector<std::int64_t>{0, 5}));
    EXPECT_EQ(progress_episodes(all[2]), (std::vector<std::int64_t>{1, 2}));

    // A search without a hit is an empty list and not an error.
    EXPECT_TRUE(list_movies(*guard, MoviesQuery{std::nullopt, std::nullopt, "zzz"})->empty());
}

TEST(EpisodeFiles, EpisodesResolveAgainstTheList) {
    Movie single;
    single.path = "/srv/films/Film.mkv";
    Movie series;
    series.path = "/srv/films/Show";
    series.children_json = R"(["/Show 01.mkv","\\Show 02.mkv","//\\Show 03.mkv"])";

    struct Case {
        std::optional<std::string> children_json;
        std::int64_t episode;
        std::optional<std::string> file;
    };
    const std::string show = "/srv/films/Show";
    // Without a list the movie's own path answers for episode 0 alone. With a list, episodes count
    // from 1 and 0 means the first entry, so 0 and 1 give the same file and 4 is past the end. An
    // empty list, text that is not JSON, a number among the texts, an object and a bare text give
    // no file. A slash inside an entry stays.
    const Case cases[] = {
        {std::nullopt, 0, "/srv/films/Show"},
        {std::nullopt, 1, std::nullopt},
        {std::nullopt, -1, std::nullopt},
        {series.children_json, 0, show + "/Show 01.mkv"},
        {series.children_json, 1, show + "/Show 01.mkv"},
        {series.children_json, 2, show + "/Show 02.mkv"},
        {series.children_json, 3, show + "/Show 03.mkv"},
        {series.children_json, 4, std::nullopt},
        {series.children_json, -1, std::nullopt},
        {std::string("[]"), 0, std::nullopt},
        {std::string("[]"), 1, std::nullopt},
        {std::string("not json"), 0, std::nullopt},
        {std::string(R"(["a.mkv",1])"), 0, std::nullopt},
        {std::string(R"({"a":"b"})"), 0, std::nullopt},
        {std::string(R"("a.mkv")"), 0, std::nullopt},
        {std::string(R"(["sub/e.mkv"])"), 1, show + "/sub/e.mkv"},
    };
    for (const Case& c : cases) {
        // A fresh copy per case keeps the folder path and replaces just the list.
        Movie movie = series;
        movie.children_json = c.children_json;
        auto file = movie_file_path(movie, c.episode);
        // Turned into an optional text so that "no file" and a path can be compared and printed in
        // the same way.
        std::optional<std::string> text;
        if (file) {
            text = file->string();
        }
        EXPECT_EQ(text, c.file) << movie.children_json.value_or("(none)") << " episode "
                                << c.episode;
    }
    EXPECT_EQ(movie_file_path(single, 0)->string(), single.path);
}

TEST(EpisodeFiles, ListTextRoundTrips) {
    const std::vector<std::string> entries = {"\\a \"b\".mkv", "/é.mkv"};
    const std::string text = episode_list_text(entries);
    EXPECT_EQ(text, R"(["\\a \"b\".mkv","/é.mkv"])");
    EXPECT_EQ(parse_episode_list(text), entries);
    EXPECT_EQ(episode_list_text({}), "[]");
}

TEST_F(Movies, ProgressUpsertKeepsOneRowWithTheLatestPosition) {
    std::int64_t id = add_movie("A", "/a");
    auto guard = lock_db(*db).value();
    ASSERT_TRUE(upsert_progress(*guard, id, 2, 10.0));
    // Sets the time far into the past. Without this, the time of the first write would satisfy the
    // later check even if the second write left updated_at alone. It goes through the held guard,
    // because the exec helper would take the lock again.
    ASSERT_TRUE(guard->exec("UPDATE progress SET updated_at = 5"));
    ASSERT_TRUE(upsert_progress(*guard, id, 2, 42.25));
    ASSERT_TRUE(upsert_progress(*guard, id, 0, 1.0));

    // Three writes leave two rows: episode 2 was overwritten. Progress is sorted by episode, so
    // episode 2 stands at index 1 although it was written first.
    auto movie = load_movie(*guard, id).value().value();
    ASSERT_EQ(movie.progress.size(), 2u);
    EXPECT_EQ(movie.progress[1].episode, 2);
    EXPECT_EQ(movie.progress[1].position_secs, 42.25);
    EXPECT_GE(movie.progress[1].updated_at, now_unix() - 60);

    // Progress for a movie that does not exist is refused by the foreign key, and the caller gets
    // SQLite's own text.
    auto orphan = upsert_progress(*guard, 999, 0, 1.0);
    ASSERT_FALSE(orphan);
    EXPECT_EQ(orphan.error().message, "FOREIGN KEY constraint failed");
}

TEST_F(Movies, CastProgressIsWrittenOrItsFailurePrinted) {
    std::int64_t id = add_movie("A", "/a");
    ::testing::internal::CaptureStderr();
    // Takes the database and not a guard, so the test holds no lock here and takes one only
    // afterwards to read the row back.
    save_cast_progress(*db, id, 1, 12.5);
    save_cast_progress(*db, 999, 0, 1.0);
    // The second call is the one that fails. Comparing the whole output also shows that the
    // successful call printed nothing.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "cast progress write failed: FOREIGN KEY constraint failed\n");
    auto guard = lock_db(*db).value();
    auto movie = load_movie(*guard, id).value().value();
    ASSERT_EQ(movie.progress.size(), 1u);
    EXPECT_EQ(movie.progress[0].position_secs, 12.5);
}

// Compares whole texts, so the order of the keys is part of the check. Absent values must appear
// as null and not be left out.
TEST(MovieJson, KeysInOrderWithNullsForAbsentValues) {
    Movie bare;
    bare.id = 7;
    bare.relative_path = "/x.mkv";
    bare.place_id = 2;
    bare.path = "/p/x.mkv";
    bare.added_at = 1700000000;
    EXPECT_EQ(serialize_movie_json(bare),
              R"({"id":7,"title":null,"relativePath":"/x.mkv","placeId":2,"path":"/p/x.mkv",)"
              R"("duration":null,"cover":null,"childrenJson":null,"addedAt":1700000000,)"
              R"("container":null,"videoCodec":null,"audioCodec":null,"width":null,)"
              R"("height":null,"playability":null,"progress":[]})");

    Movie full = bare;
    full.title = "Show";
    full.duration = 61.5;
    full.cover = "/c/7-00.jpg";
    // The list is stored as text and is sent as a JSON string, not as an array. It is therefore
    // escaped a second time: the two backslashes in this text become four in the output.
    full.children_json = R"(["\\a.mkv"])";
    full.container = "mkv";
    full.video_codec = "h264";
    full.audio_codec = "aac";
    full.width = 160;
    full.height = 120;
    full.playability = "remux";
    full.progress = {{0, 1.5, 10}, {2, 3.0, 11}};
    EXPECT_EQ(serialize_movie_json(full),
              R"({"id":7,"title":"Show","relativePath":"/x.mkv","placeId":2,"path":"/p/x.mkv",)"
              R"("duration":61.5,"cover":"/c/7-00.jpg","childrenJson":"[\"\\\\a.mkv\"]",)"
              R"("addedAt":1700000000,"container":"mkv","videoCodec":"h264","audioCodec":"aac",)"
              R"("width":160,"height":120,"playability":"remux","progress":[)"
              R"({"episode":0,"positionSecs":1.5,"updatedAt":10},)"
              R"({"episode":2,"positionSecs":3.0,"updatedAt":11}]})");
    // The two ways of producing a movie's JSON have to agree down to the character.
    EXPECT_EQ(movanith::util::json_text(serialize_movie_ipc(full)), serialize_movie_json(full));
}

TEST_F(Movies, RowsWrittenWithWrongTypesFailInsteadOfMisreading) {
    struct Case {
        std::string update;
        std::string message;
        // Equals message unless a case gives a third text. The progress case does, since its
        // column moves from index 1 to index 2 in the list query.
        std::string list_message = message; // the list reads progress with movie_id first
    };
    // SQLite keeps a value that it cannot convert to the column's type, so such rows can exist.
    // The index in a message counts the selected columns from 0, so reordering a SELECT changes
    // these texts.
    const Case cases[] = {
        {"UPDATE movie SET title = x'00'", "invalid column type Blob at index: 1, name: title"},
        {"UPDATE movie SET width = 'wide'", "invalid column type Text at index: 12, name: width"},
        {"UPDATE movie SET height = 1.5", "invalid column type Real at index: 13, name: height"},
        {"UPDATE movie SET duration = 'long'",
         "invalid column type Text at index: 5, name: duration"},
        {"UPDATE movie SET added_at = 'today'",
         "invalid column type Text at index: 8, name: added_at"},
        {"UPDATE movie SET playability = x'01'",
         "invalid column type Blob at index: 14, name: playability"},
        {"INSERT INTO progress (movie_id, episode, position_secs) VALUES (1, 0, 'half')",
         "invalid column type Text at index: 1, name: position_secs",
         "invalid column type Text at index: 2, name: position_secs"},
    };
    for (const Case& c : cases) {
        // The movie of the previous case goes away with its place; otherwise its bad value would
        // fail the next case as well. On the emptied table the new movie gets id 1 again, which
        // the progress case names in its SQL.
        exec("DELETE FROM place; DELETE FROM progress; "
             "INSERT INTO place (id, path) VALUES (1, '/srv/films')");
        std::int64_t id = add_movie("A", "/a");
        exec(c.update);
        auto guard = lock_db(*db).value();
        auto loaded = load_movie(*guard, id);
        ASSERT_FALSE(loaded) << c.update;
        EXPECT_EQ(loaded.error().message, c.message);
        auto listed = list_movies(*guard, MoviesQuery{});
        ASSERT_FALSE(listed) << c.update;
        EXPECT_EQ(listed.error().message, c.list_message);
    }
}

TEST_F(Movies, BackfillRowsReadNullableColumns) {
    add_movie("A", "/a");
    // The update has no WHERE, so it runs while A is the only movie. B is added afterwards and
    // keeps NULL in both columns.
    exec("UPDATE movie SET children_json = '[\"/e.mkv\"]', duration = 3");
    add_movie("B", "/b", 2);
    auto guard = lock_db(*db).value();
    // next_backfill_row receives just the statement, so the order of these four columns is part of
    // what it is given: id, joined path, episode list, duration.
    auto statement = guard->prepare(
        "SELECT m.id, p.path || m.relative_path, m.children_json, m.duration FROM movie m JOIN "
        "place p ON m.place_id = p.id WHERE m.cover IS NULL AND m.probed_at IS NULL ORDER BY m.id");
    ASSERT_TRUE(statement);
    auto first = next_backfill_row(*statement).value();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->path, "/srv/films/a");
    EXPECT_EQ(first->children_json, R"(["/e.mkv"])");
    EXPECT_EQ(first->duration, 3.0);
    auto second = next_backfill_row(*statement).value();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->id, 2);
    EXPECT_EQ(second->children_json, std::nullopt);
    EXPECT_EQ(second->duration, std::nullopt);
    // Running out of rows is a success without a row, which lets a caller tell the end from a
    // failed read.
    EXPECT_FALSE(next_backfill_row(*statement).value());
}
