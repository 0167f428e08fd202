/*
 * Runs one library operation per command under the library lock and turns its result into the
 * page's answer. Control passes through two steps in a fixed order: the first helper locks, runs
 * the operation and unlocks, then a second one writes JSON from the finished result. A failure to
 * lock and a failure of the operation travel the same way and reject with the error's message.
 */
#include "commands/db.hpp"

#include "library/places.hpp"

#include <type_traits>
#include <utility>

namespace movanith::commands {

namespace {

using library::Connection;

// Runs `operation` on the locked connection and gives back what it returned once the lock is
// released again.
template <class Operation>
auto with_db(library::LibraryDb& db, Operation operation)
    -> std::invoke_result_t<Operation&, Connection&> {
    // The guard lives until this function returns, so the lock covers the whole operation. What an
    // operation returns must own its data, since the connection may be in other hands afterwards.
    auto guard = library::lock_db(db);
    if (!guard) {
        // The lock's error becomes the operation's own return type, so callers handle a single
        // kind of failure.
        return std::unexpected(guard.error());
    }
    return operation(guard->connection());
}

// Works on a result that is already complete, so turning a long list into JSON keeps no one
// waiting for the lock. `write` runs only on success.
template <class T, class Write> CommandOutcome answer(const util::Result<T>& result, Write write) {
    if (!result) {
        return reject_text(result.error().message);
    }
    return write(*result);
}

CommandOutcome answer_null(const util::Status& status) {
    if (!status) {
        return reject_text(status.error().message);
    }
    return util::Json(nullptr);
}

} // namespace

CommandOutcome list_places(library::LibraryDb& db) {
    auto rows = with_db(db, [](Connection& c) { return library::list_place_rows(c); });
    return answer(rows, [](const std::vector<library::PlaceRow>& list) {
        // An empty library answers [] and not null.
        util::Json out = util::Json::array();
        for (const auto& row : list) {
            out.push_back(library::serialize_place_row(row));
        }
        return out;
    });
}

CommandOutcome add_place(library::LibraryDb& db, const std::string& path,
                         const std::optional<std::string>& name) {
    auto id = with_db(db, [&](Connection& c) {
        // A given but empty name is passed on as an empty text; only an absent one becomes
        // nullopt. The view borrows from the caller's string, which outlives this call.
        return library::insert_place(c, path,
                                     name ? std::optional<std::string_view>(*name) : std::nullopt);
    });
    return answer(id, [](std::int64_t value) { return util::Json(value); });
}

CommandOutcome remove_place(library::LibraryDb& db, std::int64_t id) {
    return answer_null(with_db(db, [&](Connection& c) { return library::delete_place(c, id); }));
}

CommandOutcome query_movies(library::LibraryDb& db, const library::MoviesQuery& query) {
    auto movies = with_db(db, [&](Connection& c) { return library::list_movies(c, query); });
    return answer(movies, [](const std::vector<library::Movie>& list) {
        util::Json out = util::Json::array();
        for (const auto& movie : list) {
            out.push_back(library::serialize_movie_ipc(movie));
        }
        return out;
    });
}

CommandOutcome query_movie(library::LibraryDb& db, std::int64_t id) {
    auto movie = with_db(db, [&](Connection& c) { return library::load_movie(c, id); });
    return answer(movie, [](const std::optional<library::Movie>& found) {
        // An id without a movie is no failure: the call resolves with null, and only a database
        // error rejects.
        return found ? library::serialize_movie_ipc(*found) : util::Json(nullptr);
    });
}

CommandOutcome update_progress(library::LibraryDb& db, std::int64_t movie_id, std::int64_t episode,
                               double position_secs) {
    return answer_null(with_db(db, [&](Connection& c) {
        return library::upsert_progress(c, movie_id, episode, position_secs);
    }));
}

CommandOutcome get_config(library::LibraryDb& db, const std::string& key) {
    auto value = with_db(db, [&](Connection& c) { return library::read_config_value(c, key); });
    // A key that was never stored likewise takes the success path, as an empty optional, and does
    // not reject.
    return answer(value,
                  [](const std::optional<std::string>& text) { return util::json_or_null(text); });
}

CommandOutcome set_config(library::LibraryDb& db, const std::string& key,
                          const std::string& value) {
    return answer_null(
        with_db(db, [&](Connection& c) { return library::write_config_value(c, key, value); }));
}

} // namespace movanith::commands
