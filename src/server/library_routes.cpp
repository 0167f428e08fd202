/*
 * Answers the movie list, single movie and progress requests in two layers: coroutines at the
 * bottom turn a request into typed values, and the plain functions above them run the database
 * steps and build the reply. A failure travels as a finished response in the error side of
 * std::expected, and the first one met is returned unchanged. The plain functions are synchronous,
 * so waiting for the library lock or a query holds up the thread that runs the coroutine.
 */
#include "server/library_routes.hpp"

#include "server/library_step.hpp"
#include "util/fields.hpp"

#include <cmath>
#include <utility>

namespace movanith::server {

// The first field that fails decides the message: with both offset and limit malformed, only
// offset is reported. Both numbers are passed on as parsed.
std::expected<library::MoviesQuery, std::string> read_movies_query(const http::QueryFields& query) {
    library::MoviesQuery out;
    auto search = query.text("search");
    if (!search) {
        return std::unexpected(search.error());
    }
    auto offset = query.i64("offset");
    if (!offset) {
        return std::unexpected(offset.error());
    }
    auto limit = query.i64("limit");
    if (!limit) {
        return std::unexpected(limit.error());
    }
    out.search = std::move(*search);
    out.offset = *offset;
    out.limit = *limit;
    return out;
}

http::Response bad_request_reply(std::string message) {
    return http::text_response(400, std::move(message));
}

http::Response list_movies_route(library::LibraryDb& db, const library::MoviesQuery& query) {
    auto movies = locked_library_step(db, [&](library::Connection& connection) {
        return library::list_movies(connection, query);
    });
    if (!movies) {
        return std::move(movies.error());
    }
    // Written after the lock is released: a slow client never holds the database.
    std::string body = "[";
    // The comma goes before each element except the first, so no movies give [] and two give
    // [a,b].
    for (std::size_t i = 0; i < movies->size(); ++i) {
        if (i > 0) {
            body += ',';
        }
        body += library::serialize_movie_json((*movies)[i]);
    }
    body += ']';
    return http::json_response(200, std::move(body));
}

http::Response get_movie_route(library::LibraryDb& db, std::int64_t id) {
    auto movie = locked_library_step(
        db, [&](library::Connection& connection) { return library::load_movie(connection, id); });
    if (!movie) {
        return std::move(movie.error());
    }
    // Two levels of result: the outer one held a failed step, the inner one is empty when no movie
    // has this id.
    if (!*movie) {
        return http::empty_response(404);
    }
    return http::json_response(200, library::serialize_movie_json(**movie));
}

// Both number checks come before the first database step. The finite test is needed beside the
// sign test, because NaN < 0.0 is false and infinity is not negative.
http::Response save_progress_route(library::LibraryDb& db, const ProgressBody& body) {
    // -0.0 compares equal to 0 and passes.
    if (!std::isfinite(body.position_secs) || body.position_secs < 0.0) {
        return bad_request_reply("positionSecs must be a finite, non-negative number");
    }
    if (body.episode < 0) {
        return bad_request_reply("episode must be non-negative");
    }
    auto movie = locked_library_step(db, [&](library::Connection& connection) {
        return library::load_movie(connection, body.movie_id);
    });
    if (!movie) {
        return std::move(movie.error());
    }
    // The id came in the body, so an unknown one is a 400 here, where get_movie_route answers 404.
    if (!*movie) {
        return bad_request_reply("unknown movieId");
    }
    // Without an episode a multi-episode movie stores the position of its first episode.
    const std::int64_t episode =
        body.episode != 0 ? body.episode : ((*movie)->children_json ? 1 : 0);
    // Only the existence of a path matters here. With children_json set, episode 0 is looked up as
    // 1; without it, 0 stays 0; a sent 3 is looked up as 3.
    if (!library::movie_file_path(**movie, episode)) {
        return bad_request_reply("episode does not exist for movieId");
    }
    // The lock is taken afresh: a movie removed meanwhile fails the foreign key (500).
    auto written = locked_library_step(db, [&](library::Connection& connection) {
        // Stores the resolved episode, not body.episode, so a multi-episode movie gets the same
        // entry whether the client sends 1 or nothing.
        return library::upsert_progress(connection, body.movie_id, episode, body.position_secs);
    });
    if (!written) {
        return std::move(written.error());
    }
    return http::empty_response(204);
}

namespace {

// An absent episode keeps the member's default 0, so save_progress_route treats it exactly like a
// sent 0.
constexpr auto progress_fields =
    util::fields(util::required_field("movieId", &ProgressBody::movie_id),
                 util::optional_field("episode", &ProgressBody::episode),
                 util::required_field("positionSecs", &ProgressBody::position_secs));

// The coroutines take the database by value: a lambda's captures are not kept alive by the
// coroutine it starts.
boost::asio::awaitable<http::Response> list_movies_request(std::shared_ptr<library::LibraryDb> db,
                                                           http::Request& request) {
    auto query = http::read_query(request, read_movies_query);
    if (!query) {
        co_return std::move(query.error());
    }
    co_return list_movies_route(*db, *query);
}

boost::asio::awaitable<http::Response> get_movie_request(std::shared_ptr<library::LibraryDb> db,
                                                         http::Request& request) {
    auto id = http::path_i64(request, "id");
    if (!id) {
        co_return std::move(id.error());
    }
    co_return get_movie_route(*db, *id);
}

boost::asio::awaitable<http::Response> save_progress_request(std::shared_ptr<library::LibraryDb> db,
                                                             http::Request& request) {
    // The body has to be read in first: read_json is not awaited and parses what the request
    // already holds.
    co_await http::read_body(request);
    auto body = http::read_json(request, progress_fields);
    if (!body) {
        co_return std::move(body.error());
    }
    co_return save_progress_route(*db, *body);
}

} // namespace

// The handler can be called repeatedly, as each call copies the captured pointer. The request goes
// by reference and must outlive the coroutine.
http::Handler list_movies_handler(std::shared_ptr<library::LibraryDb> db) {
    return
        [db = std::move(db)](http::Request& request) { return list_movies_request(db, request); };
}

http::Handler get_movie_handler(std::shared_ptr<library::LibraryDb> db) {
    return [db = std::move(db)](http::Request& request) { return get_movie_request(db, request); };
}

http::Handler save_progress_handler(std::shared_ptr<library::LibraryDb> db) {
    return
        [db = std::move(db)](http::Request& request) { return save_progress_request(db, request); };
}

} // namespace movanith::server
