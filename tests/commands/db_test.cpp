// The library and settings commands on a real library.

#include "command_fixture.hpp"

using namespace movanith;
using namespace movanith::commands::test_fixture;
using util::Json;

namespace {

// These tests send commands through the dispatcher to a fresh database in a temporary folder and
// compare whole answers. Rows come either from raw SQL, where ids and times must be known
// beforehand, or from earlier commands in the same test. Each check uses call_now, so a command
// that answered late would fail even with the right value.
class DbCommands : public CommandFixture {
protected:
    // Place 1 "/v" with movies 1 "Alpha", 2 "Beta", 3 "alphabet" and progress rows for movie 2.
    void three_movies() {
        // Rows go in parent first, place then movie then progress, so each reference finds its
        // row. A movie's full path is the place's path followed by its relative path: "/v" and
        // "/b.mp4" give "/v/b.mp4".
        exec("INSERT INTO place (id, path) VALUES (1, '/v');"
             "INSERT INTO movie (id, title, relative_path, place_id, added_at) VALUES "
             "(1, 'Alpha', '/a.mp4', 1, 10), (2, 'Beta', '/b.mp4', 1, 11), "
             "(3, 'alphabet', '/c.mp4', 1, 12);"
             "INSERT INTO progress (movie_id, episode, position_secs, updated_at) VALUES "
             "(2, 0, 12.5, 100), (2, 3, 7.0, 101)");
    }

    // Keeps the order of the answer, so comparing the result with a list checks the order of the
    // movies as well as which ones came. A rejected answer is recorded as a failure with its text.
    std::vector<std::int64_t> ids(const Answer& answer) {
        EXPECT_TRUE(answer.ok) << answer;
        std::vector<std::int64_t> out;
        for (const auto& movie : answer.value) {
            out.push_back(movie["id"].get<std::int64_t>());
        }
        return out;
    }
};

} // namespace

TEST_F(DbCommands, PlacesKeepTheirPathAndIdAndTakeTheLatestName) {
    // The steps share one database and must run in this order, since each list builds on the calls
    // before it. Leaving out the name clears "Cinema" to null instead of keeping it, and an empty
    // name stays distinct from null. The last path differs in spaces, a capital and a closing
    // slash; it is not normalised, so it becomes place 2 beside the first.
    const std::vector<std::tuple<Json, Json, Json>> steps = {
        // arguments, answer, then the list
        {{{"path", "/media/films"}, {"name", "Films"}},
         1,
         Json::parse(R"([{"id":1,"path":"/media/films","name":"Films"}])")},
        {{{"path", "/media/films"}, {"name", "Cinema"}},
         1,
         Json::parse(R"([{"id":1,"path":"/media/films","name":"Cinema"}])")},
        {{{"path", "/media/films"}},
         1,
         Json::parse(R"([{"id":1,"path":"/media/films","name":null}])")},
        {{{"path", "/media/films"}, {"name", ""}},
         1,
         Json::parse(R"([{"id":1,"path":"/media/films","name":""}])")},
        {{{"path", " /media/Films/ "}, {"name", nullptr}},
         2,
         Json::parse(R"([{"id":1,"path":"/media/films","name":""},
                         {"id":2,"path":" /media/Films/ ","name":null}])")},
    };
    // The answer gives the id and the list shows the stored row, so an add that answers well but
    // stores something else is caught.
    for (const auto& [args, id, list] : steps) {
        EXPECT_EQ(call_now("add_place", args), resolved(id)) << args;
        EXPECT_EQ(call_now("list_places"), resolved(list)) << args;
    }
}

TEST_F(DbCommands, TextsWithNulAndOtherUnusualCharactersAreStoredAsGiven) {
    const std::string path("/v/a\0b\xF0\x9F\x8E\xAC", 9);
    ASSERT_EQ(call_now("add_place", Json{{"path", path}}), resolved(1));
    EXPECT_EQ(call_now("list_places").value[0]["path"], path);
    // The length of 2 keeps the NUL in the key; built from the literal alone, the string would end
    // at "k".
    ASSERT_EQ(call_now("set_config", Json{{"key", std::string("k\0", 2)}, {"value", "\u2028"}}),
              resolved(nullptr));
    EXPECT_EQ(call_now("get_config", Json{{"key", std::string("k\0", 2)}}), resolved("\u2028"));
    // The key without the NUL is another key, so nothing is found. Were keys cut at the NUL on the
    // way to the database, this would answer the value set above.
    EXPECT_EQ(call_now("get_config", Json{{"key", "k"}}), resolved(nullptr));
}

TEST_F(DbCommands, RemovingAPlaceTakesItsMoviesAndPositionsAndAnUnknownIdNothing) {
    three_movies();
    // An id with no place still resolves to null and, even with force, leaves all three movies in
    // place.
    EXPECT_EQ(call_now("remove_place", Json{{"id", 99}, {"force", true}}), resolved(nullptr));
    EXPECT_EQ(ids(call_now("query_movies")), (std::vector<std::int64_t>{1, 2, 3}));
    EXPECT_EQ(call_now("remove_place", Json{{"id", 1}}), resolved(nullptr));
    EXPECT_EQ(call_now("query_movie", Json{{"id", 2}}), resolved(nullptr));
    EXPECT_EQ(call_now("list_places"), resolved(Json::array()));
    // No command shows progress rows whose movie is gone, so the table is counted directly. The
    // guard lives until the test ends; library commands need the same lock, so they have to come
    // before this line.
    auto guard = library::lock_db(*db);
    auto left = guard->connection().prepare("SELECT count(*) FROM progress");
    ASSERT_TRUE(left && left->step());
    EXPECT_EQ(left->column_int(0).value(), 0);
}

TEST_F(DbCommands, QueriesListEveryMovieUnlessTheQuerySaysOtherwise) {
    three_movies();
    // A limit of 0 still gives one movie, so the limit has a floor of 1. An offset counts only
    // together with a limit: offset 2 alone lists all three, while limit 2 with offset 1 gives 2
    // and 3. Search ignores case, takes "%" as a plain character, and is applied before the limit,
    // as "alpha" with limit 1 gives movie 1. The extra "sort" key does not cause a rejection.
    const std::vector<std::pair<Json, std::vector<std::int64_t>>> cases = {
        {Json::object(), {1, 2, 3}},
        {{{"query", nullptr}}, {1, 2, 3}},
        {{{"query", Json::object()}}, {1, 2, 3}},
        {{{"query", {{"search", nullptr}, {"limit", nullptr}, {"offset", nullptr}}}}, {1, 2, 3}},
        {{{"query", {{"search", "ALPHA"}, {"sort", "title"}}}}, {1, 3}},
        {{{"query", {{"limit", 0}}}}, {1}},
        {{{"query", {{"limit", 2}, {"offset", 1}}}}, {2, 3}},
        {{{"query", {{"offset", 2}}}}, {1, 2, 3}},
        {{{"query", {{"search", "%"}}}}, {}},
        // An array holds offset, limit and search in this order.
        {{{"query", Json::array({1, 2, nullptr})}}, {2, 3}},
        {{{"query", Json::array({nullptr, nullptr, "ALPHA"})}}, {1, 3}},
        {{{"query", Json::array({nullptr, 1, "alpha"})}}, {1}},
        {{{"query", Json::array({nullptr, nullptr, nullptr})}}, {1, 2, 3}},
    };
    for (const auto& [args, expected] : cases) {
        EXPECT_EQ(ids(call_now("query_movies", args)), expected) << args;
    }
}

TEST_F(DbCommands, OneMovieComesWithItsPositionsAndAnUnknownOneIsNull) {
    three_movies();
    auto beta = call_now("query_movie", Json{{"id", 2}});
    ASSERT_TRUE(beta.ok) << beta;
    EXPECT_EQ(beta.value["title"], "Beta");
    EXPECT_EQ(beta.value["path"], "/v/b.mp4");
    // Comparing the text also fixes the order of the keys and the written form of the numbers; as
    // Json values, 7 and 7.0 would be equal.
    EXPECT_EQ(util::json_text(beta.value["progress"]),
              R"([{"episode":0,"positionSecs":12.5,"updatedAt":100},)"
              R"({"episode":3,"positionSecs":7.0,"updatedAt":101}])");
    EXPECT_EQ(call_now("query_movie", Json{{"id", 7}}), resolved(nullptr));
}

TEST_F(DbCommands, ProgressIsStoredAsGivenAndAnUnknownMovieIsRefusedByTheDatabase) {
    three_movies();
    // A missing episode and a null one both mean episode 0, so the second call overwrites 30 with
    // 31.5. Negative episodes and positions are stored without clamping. Movie 77 has no row, and
    // the database's own message becomes the rejection.
    const std::vector<std::pair<Json, Answer>> cases = {
        {{{"movieId", 1}, {"positionSecs", 30}}, resolved(nullptr)},
        {{{"movieId", 1}, {"episode", nullptr}, {"positionSecs", 31.5}}, resolved(nullptr)},
        {{{"movieId", 1}, {"episode", -2}, {"positionSecs", -1}}, resolved(nullptr)},
        {{{"movieId", 77}, {"positionSecs", 1}}, rejected("FOREIGN KEY constraint failed")},
    };
    for (const auto& [args, expected] : cases) {
        EXPECT_EQ(call_now("update_progress", args), expected) << args;
    }
    auto progress = call_now("query_movie", Json{{"id", 1}}).value["progress"];
    // Four calls leave two rows, one for each episode stored, listed by episode: -2 before 0. The
    // size is asserted because the lines below index into the list.
    ASSERT_EQ(progress.size(), 2u);
    EXPECT_EQ(progress[0]["episode"], -2);
    EXPECT_EQ(progress[0]["positionSecs"], -1.0);
    EXPECT_EQ(progress[1]["episode"], 0);
    EXPECT_EQ(progress[1]["positionSecs"], 31.5);
}

TEST_F(DbCommands, SettingsAreOrdinaryKeys) {
    // Each read depends on the write before it. A key never set answers null, while one set to an
    // empty string answers that string. No value is checked against its key: "not json" is
    // accepted for search_extensions and comes back unchanged.
    const std::vector<std::tuple<std::string, Json, Answer>> steps = {
        {"get_config", {{"key", "hw_accel"}}, resolved(nullptr)},
        {"set_config", {{"key", "hw_accel"}, {"value", "off"}}, resolved(nullptr)},
        {"get_config", {{"key", "hw_accel"}}, resolved("off")},
        {"set_config", {{"key", "search_extensions"}, {"value", "not json"}}, resolved(nullptr)},
        {"get_config", {{"key", "search_extensions"}}, resolved("not json")},
        {"set_config", {{"key", "made-up"}, {"value", ""}}, resolved(nullptr)},
        {"get_config", {{"key", "made-up"}}, resolved("")},
    };
    for (const auto& [name, args, expected] : steps) {
        EXPECT_EQ(call_now(name, args), expected) << name << " " << args;
    }
}
