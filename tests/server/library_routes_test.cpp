/*
 * Checks the movie list, single movie and progress routes through a served router over a socket,
 * so status, headers and body are compared as a client receives them. Each test begins with a new
 * database holding one plain movie and one series of three episodes, and the server and the test
 * share that database. Requests go through the fixture's get and post helpers, while stored
 * progress is read from the table itself. The case tables fix the wording of refusals and, where
 * two faults meet in one request, which is reported first.
 */
#include "http/http_fixture.hpp"
#include "http/router.hpp"
#include "library_fixture.hpp"
#include "server/library_routes.hpp"

#include <gtest/gtest.h>

namespace movanith::server {
namespace {

using test::get_request;
using test::http_exchange;
using test::post_request;

http::Handler library_router(const std::shared_ptr<library::LibraryDb>& db) {
    http::Router router;
    router.get("/api/movies", list_movies_handler(db));
    router.get("/api/movie/{id}", get_movie_handler(db));
    router.post("/api/progress", save_progress_handler(db));
    // The router is given up here; only the handler built from it is used afterwards.
    return std::move(router).build();
}

// The database comes from the base class, so it is ready before SetUp runs and outlives the server
// member, which is destroyed first.
class LibraryRoutes : public ::testing::Test, protected test::LibraryFixture {
protected:
    void SetUp() override {
        place = add_place("/m/Movies");
        single = add_movie(place, "/Alpha One.mp4", "Alpha One");
        // The percent sign in the title serves the search test, and the three child paths make
        // this movie a series with episodes 1 to 3.
        series = add_movie(place, "/Show", "Show 100%", R"(["/e1.mkv","/e2.mkv","/e3.mkv"])");
        server = std::make_unique<test::ServedHandler>(library_router(db));
    }

    test::HttpReply get(const std::string& target) {
        auto reply = http_exchange(server->port(), get_request(target));
        EXPECT_TRUE(reply);
        // A failed exchange is reported above and gives an empty reply, so the caller's own checks
        // can still run.
        return reply.value_or(test::HttpReply{});
    }

    test::HttpReply post(std::string_view body, std::string_view type = "application/json") {
        auto reply = http_exchange(server->port(), post_request("/api/progress", body, type));
        EXPECT_TRUE(reply);
        return reply.value_or(test::HttpReply{});
    }

    std::vector<std::pair<std::int64_t, double>> progress_rows(std::int64_t movie) {
        auto guard = library::lock_db(*db);
        auto statement = guard->connection().prepare(
            "SELECT episode, position_secs FROM progress WHERE movie_id = ?1 ORDER BY episode");
        EXPECT_TRUE(statement->bind_int(1, movie));
        std::vector<std::pair<std::int64_t, double>> rows;
        while (statement->step().value_or(false)) {
            rows.emplace_back(*statement->column_int(0), *statement->column_double(1));
        }
        return rows;
    }

    std::int64_t place = 0;
    std::int64_t single = 0;
    std::int64_t series = 0;
    std::unique_ptr<test::ServedHandler> server;
};

// Keeps the order of the reply, so comparing the result checks the sorting as well as the content.
std::vector<std::int64_t> ids_of(const std::string& body) {
    std::vector<std::int64_t> ids;
    auto json = util::Json::parse(body);
    for (const auto& movie : json) {
        ids.push_back(movie["id"].get<std::int64_t>());
    }
    return ids;
}

TEST_F(LibraryRoutes, MovieListAndItsQuery) {
    auto all = get("/api/movies");
    EXPECT_EQ(all.status, 200u);
    ASSERT_NE(all.header("Content-Type"), nullptr);
    EXPECT_EQ(*all.header("Content-Type"), "application/json");
    EXPECT_EQ(ids_of(all.body), (std::vector<std::int64_t>{single, series}));
    // The path sent out is the place's path and the movie's relative path joined as text.
    EXPECT_EQ(util::Json::parse(all.body)[0]["path"], "/m/Movies/Alpha One.mp4");

    struct Case {
        const char* target;
        unsigned status;
        // For status 200 this holds the expected ids joined by commas; for any other status, the
        // exact body.
        std::string body_or_ids;
    };
    const std::string both = std::to_string(single) + "," + std::to_string(series);
    // The plus in "alpha+one" decodes to a space and the match ignores case. "%25" decodes to a
    // percent sign, which must match only the title "Show 100%"; taken as an SQL wildcard it would
    // match both movies. "%2B1" decodes to "+1" and is read as 1. The twenty nines exceed the
    // 64-bit range, which gives a different message from a bad digit.
    const Case cases[] = {
        {"/api/movies?search=alpha+one", 200, std::to_string(single)},
        {"/api/movies?search=%25", 200, std::to_string(series)},
        {"/api/movies?search=", 200, both},
        {"/api/movies?limit=%2B1", 200, std::to_string(single)},
        {"/api/movies?limit=1&offset=1", 200, std::to_string(series)},
        {"/api/movies?unknown=1&limit=5", 200, both},
        {"/api/movies?limit=1&limit=2", 400,
         "Failed to deserialize query string: duplicate field `limit`"},
        {"/api/movies?limit=", 400,
         "Failed to deserialize query string: cannot parse integer from empty string"},
        {"/api/movies?offset=1x", 400,
         "Failed to deserialize query string: invalid digit found in string"},
        {"/api/movies?limit=99999999999999999999", 400,
         "Failed to deserialize query string: number too large to fit in target type"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto reply = get(c.target);
        EXPECT_EQ(reply.status, c.status);
        if (c.status == 200) {
            std::string ids;
            for (auto id : ids_of(reply.body)) {
                ids += (ids.empty() ? "" : ",") + std::to_string(id);
            }
            EXPECT_EQ(ids, c.body_or_ids);
        } else {
            EXPECT_EQ(reply.body, c.body_or_ids);
            EXPECT_EQ(*reply.header("Content-Type"), "text/plain; charset=utf-8");
        }
    }
}

TEST_F(LibraryRoutes, OneMovie) {
    auto found = get("/api/movie/" + std::to_string(series));
    EXPECT_EQ(found.status, 200u);
    auto json = util::Json::parse(found.body);
    EXPECT_EQ(json["id"], series);
    // childrenJson is passed on as a string holding JSON, not as a nested array.
    EXPECT_EQ(json["childrenJson"], R"(["/e1.mkv","/e2.mkv","/e3.mkv"])");

    // Ids in a new database are small, so 999 is a valid number that no movie has. It gets 404
    // with an empty body, while "abc" below is not a number at all and gets 400.
    auto missing = get("/api/movie/999");
    EXPECT_EQ(missing.status, 404u);
    EXPECT_EQ(missing.body, "");

    auto letters = get("/api/movie/abc");
    EXPECT_EQ(letters.status, 400u);
    EXPECT_EQ(letters.body.rfind("Invalid URL", 0), 0u) << letters.body;
}

TEST_F(LibraryRoutes, EmptyLibraryListsNothing) {
    // Removing the place must take its movies out of the list too. What remains is an empty array
    // with status 200, not an error.
    remove_place(place);
    auto reply = get("/api/movies");
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.body, "[]");
}

TEST_F(LibraryRoutes, ProgressValidationTable) {
    const std::string s = std::to_string(single);
    const std::string m = std::to_string(series);
    struct Case {
        std::string body;
        unsigned status;
        std::string text; // exact body, or the opening words for framework refusals
    };
    // The first case has two faults, and the expected text shows that the position is checked
    // before the episode. The plain movie has no episode 1, and the series of three has no episode
    // 4. Broken JSON gives 400, while valid JSON of the wrong shape gives 422. An explicit null
    // episode is refused, although leaving the field out is allowed.
    const Case cases[] = {
        {R"({"movieId":1,"positionSecs":-1,"episode":-1})", 400,
         "positionSecs must be a finite, non-negative number"},
        {R"({"movieId":)" + s + R"(,"positionSecs":1e999})", 400,
         "Failed to parse the request body as JSON"}, // JSON has no infinity
        {R"({"movieId":)" + s + R"(,"positionSecs":5,"episode":-1})", 400,
         "episode must be non-negative"},
        {R"({"movieId":999,"positionSecs":5})", 400, "unknown movieId"},
        {R"({"movieId":)" + s + R"(,"positionSecs":5,"episode":1})", 400,
         "episode does not exist for movieId"},
        {R"({"movieId":)" + m + R"(,"positionSecs":5,"episode":4})", 400,
         "episode does not exist for movieId"},
        {R"({"positionSecs":5})", 422,
         "Failed to deserialize the JSON body into the target type: missing field `movieId`"},
        {R"({})", 422,
         "Failed to deserialize the JSON body into the target type: missing field `movieId`"},
        {R"({"movieId":)" + s + R"(,"positionSecs":"5"})", 422,
         "Failed to deserialize the JSON body into the target type: positionSecs"},
        {R"({"movieId":)" + s + R"(,"positionSecs":5,"episode":null})", 422,
         "Failed to deserialize the JSON body into the target type: episode"},
        {R"({"movieId":1,"movieId":2,"positionSecs":5})", 422,
         "Failed to deserialize the JSON body into the target type"},
        {R"("text")", 422, "Failed to deserialize the JSON body into the target type"},
        {R"({"movieId":)", 400, "Failed to parse the request body as JSON"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto reply = post(c.body);
        EXPECT_EQ(reply.status, c.status);
        // The 400 texts that do not begin with "Failed" are compared in full. For the others only
        // the beginning is compared, since parser details may follow.
        if (c.status == 400 && c.text.find("Failed") != 0) {
            EXPECT_EQ(reply.body, c.text);
        } else {
            EXPECT_EQ(reply.body.rfind(c.text, 0), 0u) << reply.body;
        }
    }
    // No refused request may leave a row behind.
    EXPECT_TRUE(progress_rows(single).empty());
    EXPECT_TRUE(progress_rows(series).empty());

    auto text_plain = post(R"({"movieId":1,"positionSecs":5})", "text/plain");
    EXPECT_EQ(text_plain.status, 415u);
    EXPECT_EQ(text_plain.body, "Expected request with `Content-Type: application/json`");

    // The padding alone is 2097152 bytes, and the JSON around it adds 39, for 2097191 in all. The
    // text is valid JSON, so its size is the only reason to refuse it.
    const std::string huge =
        R"({"movieId":1,"positionSecs":5,"pad":")" + std::string(2 * 1024 * 1024, 'x') + "\"}";
    auto too_large = post(huge);
    EXPECT_EQ(too_large.status, 413u) << too_large.body;
    EXPECT_EQ(too_large.body.rfind("Failed to buffer the request body", 0), 0u);
}

TEST_F(LibraryRoutes, ProgressIsStoredUnderTheEffectiveEpisode) {
    const std::string s = std::to_string(single);
    const std::string m = std::to_string(series);
    // Negative zero is not less than zero and so passes the check for non-negative positions.
    EXPECT_EQ(post(R"({"movieId":)" + s + R"(,"positionSecs":-0.0})").status, 204u);
    EXPECT_EQ(post(R"({"movieId":)" + s + R"(,"positionSecs":12,"episode":0})").status, 204u);
    EXPECT_EQ(post("[" + s + ",0,13.5]").status, 204u); // the array form
    // The three posts all land on episode 0, whether it is left out, given by name or given as the
    // second array element, so one row remains with the last position.
    EXPECT_EQ(progress_rows(single), (std::vector<std::pair<std::int64_t, double>>{{0, 13.5}}));

    EXPECT_EQ(post(R"({"movieId":)" + m + R"(,"positionSecs":30})").status, 204u);
    EXPECT_EQ(post(R"({"movieId":)" + m + R"(,"positionSecs":40,"episode":3,"x":1})").status, 204u);
    auto reply = post(R"({"movieId":)" + m + R"(,"positionSecs":7})");
    EXPECT_EQ(reply.status, 204u);
    EXPECT_EQ(reply.body, "");
    // Without an episode, a series stores under episode 1: 30 goes there first and 7 replaces it,
    // while 40 stays under episode 3. The unknown field "x" is ignored.
    EXPECT_EQ(progress_rows(series),
              (std::vector<std::pair<std::int64_t, double>>{{1, 7.0}, {3, 40.0}}));
}

TEST_F(LibraryRoutes, AMovieRemovedBetweenLoadAndWriteIsAnInternalError) {
    // The foreign key refuses a progress row for a movie that is gone; simulated by a trigger
    // that deletes the movie as the upsert runs.
    exec("CREATE TEMP TRIGGER vanish BEFORE INSERT ON progress BEGIN "
         "SELECT RAISE(ABORT, 'movie vanished'); END;");
    // The trigger's ABORT makes the insert itself fail after the handler's own checks have passed.
    // A TEMP trigger exists only on the connection that made it, so this relies on the handler
    // writing through the same one.
    testing::internal::CaptureStderr();
    auto reply = post(R"({"movieId":)" + std::to_string(single) + R"(,"positionSecs":1})");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(reply.status, 500u);
    EXPECT_EQ(reply.body, "internal error");
    // The cause goes to stderr only, while the client sees a general text. The capture ends once
    // the reply has arrived, so the line has to be written before the reply is sent.
    EXPECT_NE(err.find("api query: movie vanished"), std::string::npos) << err;
}

} // namespace
} // namespace movanith::server
