#pragma once

// The JSON routes through which the phone page reads the library and stores resume positions:
// GET /api/movies, GET /api/movie/{id}, POST /api/progress.

#include "http/extract.hpp"
#include "http/message.hpp"
#include "library/database.hpp"
#include "library/movies.hpp"
#include "util/json.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace movanith::server {

// The body of POST /api/progress (the stream module has its own of the same name).
struct ProgressBody {
    static constexpr std::string_view record_name = "ProgressBody";
    std::int64_t movie_id = 0;
    std::int64_t episode = 0; // 0 when absent
    double position_secs = 0.0;
};

// The query's reader, with the framework's reasons.
std::expected<library::MoviesQuery, std::string> read_movies_query(const http::QueryFields& query);

// 400 with exactly `message` as its plain-text body.
http::Response bad_request_reply(std::string message);

// The handlers proper, after extraction. Each locks the database itself, once per step.
http::Response list_movies_route(library::LibraryDb& db, const library::MoviesQuery& query);
http::Response get_movie_route(library::LibraryDb& db, std::int64_t id);
http::Response save_progress_route(library::LibraryDb& db, const ProgressBody& body);

// The router's handlers: extraction (with its refusals), then the route.
http::Handler list_movies_handler(std::shared_ptr<library::LibraryDb> db);
http::Handler get_movie_handler(std::shared_ptr<library::LibraryDb> db);
http::Handler save_progress_handler(std::shared_ptr<library::LibraryDb> db);

} // namespace movanith::server
