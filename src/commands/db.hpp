#pragma once

// The library and settings commands: each takes the library lock (waiting as long as another
// holder needs), runs one library operation, releases the lock, then answers. No explicit
// transaction: each statement takes effect whole or not at all.

#include "commands/args.hpp"
#include "library/database.hpp"
#include "library/movies.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace movanith::commands {

CommandOutcome list_places(library::LibraryDb& db);
// The place's id; the same path answers the same id and takes the new name (or none).
CommandOutcome add_place(library::LibraryDb& db, const std::string& path,
                         const std::optional<std::string>& name);
CommandOutcome remove_place(library::LibraryDb& db, std::int64_t id);
CommandOutcome query_movies(library::LibraryDb& db, const library::MoviesQuery& query);
CommandOutcome query_movie(library::LibraryDb& db, std::int64_t id);
// Stored as given; the database refuses an unknown movie.
CommandOutcome update_progress(library::LibraryDb& db, std::int64_t movie_id, std::int64_t episode,
                               double position_secs);
CommandOutcome get_config(library::LibraryDb& db, const std::string& key);
CommandOutcome set_config(library::LibraryDb& db, const std::string& key, const std::string& value);

} // namespace movanith::commands
