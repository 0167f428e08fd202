/*
 * Checks how places and configuration values are stored, listed and removed, and how two settings
 * are read from their raw texts: the hardware acceleration switch and the list of search
 * extensions. The tests call the library while holding a guard, and release it before they use the
 * fixture's exec, which takes the same lock. The settings tests also make the read itself fail, by
 * dropping the config table, to fix which answer is given then.
 */
#include "library/movies.hpp"
#include "library/places.hpp"
#include "library_fixture.hpp"
#include "util/json.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace movanith::library;
using movanith::library::test_fixture::LibraryFixture;

namespace {

// Both fixtures add nothing; they exist so that the tests are reported under two names.
class Places : public LibraryFixture {};
class Settings : public LibraryFixture {};

} // namespace

TEST_F(Places, SamePathKeepsItsIdAndTakesTheNewName) {
    auto guard = lock_db(*db).value();
    auto first = insert_place(*guard, "/srv/films", "A");
    ASSERT_TRUE(first) << first.error().message;
    auto other = insert_place(*guard, "/srv/films/", std::nullopt);
    // The same path again, this time without a name: the id stays and the stored name "A" is
    // replaced by NULL, so leaving the name out clears it.
    auto again = insert_place(*guard, "/srv/films", std::nullopt);
    ASSERT_TRUE(other && again);
    EXPECT_EQ(*again, *first);
    EXPECT_NE(*other, *first); // texts are stored as given: a trailing slash is another place

    auto rows = list_place_rows(*guard).value();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].id, *first);
    EXPECT_EQ(rows[0].path, "/srv/films");
    EXPECT_EQ(rows[0].name, std::nullopt);
    EXPECT_EQ(rows[1].path, "/srv/films/");

    // A leading blank is kept as well, so this is a third place.
    ASSERT_TRUE(insert_place(*guard, " /srv/films", "Spaced"));
    EXPECT_EQ(list_place_rows(*guard)->size(), 3u);
}

TEST_F(Places, ListsAndJson) {
    auto guard = lock_db(*db).value();
    EXPECT_TRUE(list_place_rows(*guard).value().empty());
    EXPECT_TRUE(list_place_roots(*guard).value().empty());

    // Id 9 is inserted before id 3, so the order 3, 9 expected below has to come from sorting by
    // id.
    ASSERT_TRUE(guard->exec("INSERT INTO place (id, path, name) VALUES (9, '/b', 'Bee'), "
                            "(3, '/a', NULL)"));
    auto rows = list_place_rows(*guard).value();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].id, 3);
    EXPECT_EQ(rows[1].name, "Bee");
    EXPECT_EQ(movanith::util::json_text(serialize_place_row(rows[0])),
              R"({"id":3,"path":"/a","name":null})");
    EXPECT_EQ(movanith::util::json_text(serialize_place_row(rows[1])),
              R"({"id":9,"path":"/b","name":"Bee"})");

    auto roots = list_place_roots(*guard).value();
    ASSERT_EQ(roots.size(), 2u);
    // The roots may come in either order, so the one with id 3 is looked for at both positions.
    EXPECT_TRUE((roots[0].id == 3 && roots[0].path == "/a") ||
                (roots[1].id == 3 && roots[1].path == "/a"));

    // One name of the wrong type makes the whole list fail; the row is not skipped. Index 2 is the
    // name, after id and path.
    ASSERT_TRUE(guard->exec("UPDATE place SET name = x'00' WHERE id = 9"));
    auto odd = list_place_rows(*guard);
    ASSERT_FALSE(odd);
    EXPECT_EQ(odd.error().message, "invalid column type Blob at index: 2, name: name");
}

TEST_F(Places, RemovingAPlaceTakesItsMoviesAndProgressOnly) {
    auto guard = lock_db(*db).value();
    std::int64_t gone = insert_place(*guard, "/gone", std::nullopt).value();
    std::int64_t kept = insert_place(*guard, "/kept", std::nullopt).value();
    // One movie with one progress row in each place, so that removing too much shows as clearly as
    // removing too little.
    ASSERT_TRUE(guard->exec(
        "INSERT INTO movie (id, relative_path, place_id) VALUES (1, '/a', " + std::to_string(gone) +
        "), (2, '/b', " + std::to_string(kept) +
        ");"
        "INSERT INTO progress (movie_id, episode, position_secs) VALUES (1, 0, 5), (2, 0, 6);"));

    ASSERT_TRUE(delete_place(*guard, gone));
    ASSERT_TRUE(delete_place(*guard, 12345)); // unknown ids are no error
    EXPECT_FALSE(load_movie(*guard, 1).value());
    auto survivor = load_movie(*guard, 2).value();
    ASSERT_TRUE(survivor);
    EXPECT_EQ(survivor->progress.size(), 1u);
    // Counted over the whole table, because progress left behind by the removed movie could not be
    // seen by loading that movie.
    auto count = guard->prepare("SELECT count(*) FROM progress");
    ASSERT_TRUE(count && count->step().value());
    EXPECT_EQ(count->column_int(0).value(), 1);
}

TEST_F(Settings, ConfigValuesAreStoredAsGiven) {
    auto guard = lock_db(*db).value();
    EXPECT_EQ(read_config_value(*guard, "hw_accel").value(), std::nullopt);
    ASSERT_TRUE(write_config_value(*guard, "hw_accel", "off"));
    EXPECT_EQ(read_config_value(*guard, "hw_accel").value(), "off");
    ASSERT_TRUE(write_config_value(*guard, "hw_accel", "on"));
    EXPECT_EQ(read_config_value(*guard, "hw_accel").value(), "on");
    // The key holds an apostrophe, which would end a quoted SQL text, and the value is empty. An
    // empty text has to come back as an empty text and not as an absent value.
    ASSERT_TRUE(write_config_value(*guard, "any key ' at all", ""));
    EXPECT_EQ(read_config_value(*guard, "any key ' at all").value(), "");
    // A row that holds NULL reads the same as no row at all.
    ASSERT_TRUE(guard->exec("INSERT INTO config (key, value) VALUES ('empty', NULL)"));
    EXPECT_EQ(read_config_value(*guard, "empty").value(), std::nullopt);
}

TEST_F(Settings, HwAccelIsOnUnlessExactlyOff) {
    struct Case {
        // Pasted into the INSERT as SQL source, so texts carry their own quotes and NULL is the
        // SQL null.
        std::optional<std::string> sql_value; // nothing: no row
        bool enabled;
    };
    // Only the exact text off turns the setting off. Other letter case, a blank before or after
    // it, an empty text, NULL and a missing row leave it on.
    const Case cases[] = {
        {std::nullopt, true}, {"'on'", true},   {"'OFF'", true}, {"''", true},
        {"' off'", true},     {"'off '", true}, {"NULL", true},  {"'off'", false},
        {"x'6f6666'", false}, // not text: the read fails, which counts as off
    };
    for (const Case& c : cases) {
        exec("DELETE FROM config");
        if (c.sql_value) {
            exec("INSERT INTO config (key, value) VALUES ('hw_accel', " + *c.sql_value + ")");
        }
        auto guard = lock_db(*db).value();
        EXPECT_EQ(hw_accel_enabled(*guard), c.enabled) << c.sql_value.value_or("(no row)");
    }
    // With the table gone the read fails, and a failure answers false, unlike a missing row, which
    // answers true.
    exec("DROP TABLE config");
    auto guard = lock_db(*db).value();
    EXPECT_FALSE(hw_accel_enabled(*guard));
}

TEST(SearchExtensions, DefaultsUnlessANonEmptyArrayOfTexts) {
    const std::vector<std::string> defaults = {"mp4", "mkv",  "avi", "mov", "webm",
                                               "ts",  "m2ts", "wmv", "flv"};
    EXPECT_EQ(default_search_extensions(), defaults);
    struct Case {
        std::optional<std::string> setting;
        std::vector<std::string> extensions;
    };
    // One item that is not a text discards the whole list, not just that item. An accepted list is
    // lower-cased, also outside ASCII, and otherwise kept as given: blanks, a leading dot and an
    // empty text stay.
    const Case cases[] = {
        {std::nullopt, defaults},
        {"[]", defaults},
        {"not json", defaults},
        {"", defaults},
        {R"("mkv")", defaults},
        {R"({"mkv":true})", defaults},
        {R"(["mkv", 4])", defaults},
        {R"(["mkv", null])", defaults},
        {R"(["MKV"])", {"mkv"}},
        {R"([".mkv"])", {".mkv"}},
        {R"([" Mp4 ", "ÄVI", "ΣΑ"])", {" mp4 ", "ävi", "σα"}},
        {R"(["", "x"])", {"", "x"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_search_extensions(c.setting), c.extensions)
            << c.setting.value_or("(absent)");
    }
}

TEST_F(Settings, SearchExtensionsFallBackWhenTheSettingCannotBeRead) {
    {
        // The block ends the guard before the exec below, which needs the lock for itself.
        auto guard = lock_db(*db).value();
        EXPECT_EQ(read_search_extensions(*guard), default_search_extensions());
        ASSERT_TRUE(write_config_value(*guard, "search_extensions", R"(["WebM","mkv"])"));
        EXPECT_EQ(read_search_extensions(*guard), (std::vector<std::string>{"webm", "mkv"}));
    }
    // A NULL setting counts as absent, so the list saved above no longer applies and the defaults
    // return.
    exec("UPDATE config SET value = NULL");
    {
        auto guard = lock_db(*db).value();
        EXPECT_EQ(read_search_extensions(*guard), default_search_extensions());
    }
    exec("DROP TABLE config");
    auto guard = lock_db(*db).value();
    EXPECT_EQ(read_search_extensions(*guard), default_search_extensions());
}
