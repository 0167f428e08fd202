/*
 * Reads movies and playback progress out of the database, writes progress back, works out which
 * file an episode number means, and turns movies into JSON. load_movie and list_movies share one
 * SELECT and one row reader, then attach progress from a second query. Row readers go by column
 * position, so a query and its reader have to change together. Functions given a Connection do no
 * locking of their own, whereas save_cast_progress takes the library lock itself and must not be
 * called by a thread that already holds a DbGuard.
 */
#include "library/movies.hpp"

#include "util/log.hpp"

#include <algorithm>
#include <unordered_map>
#include <utility>

namespace movanith::library {

namespace {

// The column order is the contract with read_movie_row, which reads indexes 0 to 14. The path is a
// bare concatenation with no separator added, so relative_path has to bring its own slash:
// "/films" and "/a/b.mkv" give "/films/a/b.mkv". The text ends in a newline so that callers can
// append a WHERE clause directly.
constexpr std::string_view movie_select =
    "SELECT m.id, m.title, m.relative_path, m.place_id,\n"
    "       p.path || m.relative_path AS path,\n"
    "       m.duration, m.cover, m.children_json, m.added_at,\n"
    "       m.container, m.video_codec, m.audio_codec, m.width, m.height, m.playability\n"
    "FROM movie m\n"
    "JOIN place p ON m.place_id = p.id\n";

// Upper bound for a requested page; a query without a limit is not capped.
constexpr std::int64_t max_page = 10000;

// Builds a "contains" pattern in which the search text matches literally: 50%_a becomes %50\%\_a%.
std::string like_pattern(std::string_view search) {
    std::string pattern = "%";
    for (char c : search) {
        // The backslash is escaped too, because the query names it as the ESCAPE character and a
        // bare one would not match itself.
        if (c == '%' || c == '_' || c == '\\') {
            pattern.push_back('\\');
        }
        pattern.push_back(c);
    }
    pattern.push_back('%');
    return pattern;
}

} // namespace

// The && chain stops at the first column that cannot be read, and that column's error is returned.
// Columns that may be NULL in the schema go through the optional readers; the others are declared
// NOT NULL or built from such columns.
util::Result<Movie> read_movie_row(const Statement& s) {
    Movie movie;
    util::Error error;
    bool ok = take(s.column_int(0), movie.id, error) &&
              take(s.column_optional_text(1), movie.title, error) &&
              take(s.column_text(2), movie.relative_path, error) &&
              take(s.column_int(3), movie.place_id, error) &&
              take(s.column_text(4), movie.path, error) &&
              take(s.column_optional_double(5), movie.duration, error) &&
              take(s.column_optional_text(6), movie.cover, error) &&
              take(s.column_optional_text(7), movie.children_json, error) &&
              take(s.column_int(8), movie.added_at, error) &&
              take(s.column_optional_text(9), movie.container, error) &&
              take(s.column_optional_text(10), movie.video_codec, error) &&
              take(s.column_optional_text(11), movie.audio_codec, error) &&
              take(s.column_optional_int(12), movie.width, error) &&
              take(s.column_optional_int(13), movie.height, error) &&
              take(s.column_optional_text(14), movie.playability, error);
    if (!ok) {
        return std::unexpected(std::move(error));
    }
    return movie;
}

// There are three outcomes: an error, an empty optional once the rows run out, or a movie.
util::Result<std::optional<Movie>> next_movie_row(Statement& statement) {
    return next_row<Movie>(statement, read_movie_row);
}

// Reads episode, position_secs and updated_at from three adjacent columns starting at
// `first_column`. list_movies passes 1 because its query puts movie_id in column 0.
util::Result<std::optional<PlaybackProgress>> next_progress_row(Statement& statement,
                                                                int first_column) {
    return next_row<PlaybackProgress>(
        statement, [first_column](const Statement& s) -> util::Result<PlaybackProgress> {
            PlaybackProgress progress;
            util::Error error;
            bool ok = take(s.column_int(first_column), progress.episode, error) &&
                      take(s.column_double(first_column + 1), progress.position_secs, error) &&
                      take(s.column_int(first_column + 2), progress.updated_at, error);
            if (!ok) {
                return std::unexpected(std::move(error));
            }
            return progress;
        });
}

// The statement must select id, path, children_json and duration in that order.
util::Result<std::optional<BackfillRow>> next_backfill_row(Statement& statement) {
    return next_row<BackfillRow>(statement, [](const Statement& s) -> util::Result<BackfillRow> {
        BackfillRow backfill;
        util::Error error;
        bool ok = take(s.column_int(0), backfill.id, error) &&
                  take(s.column_text(1), backfill.path, error) &&
                  take(s.column_optional_text(2), backfill.children_json, error) &&
                  take(s.column_optional_double(3), backfill.duration, error);
        if (!ok) {
            return std::unexpected(std::move(error));
        }
        return backfill;
    });
}

// An unknown id is not an error: the result is then an empty optional. Progress entries come in
// episode order.
util::Result<std::optional<Movie>> load_movie(Connection& connection, std::int64_t id) {
    auto statement = connection.prepare(std::string(movie_select) + "WHERE m.id = ?1", {id});
    if (!statement) {
        return std::unexpected(statement.error());
    }
    auto movie = next_movie_row(*statement);
    if (!movie || !*movie) {
        return movie;
    }

    auto progress = connection.prepare("SELECT episode, position_secs, updated_at\n"
                                       "FROM progress\n"
                                       "WHERE movie_id = ?1\n"
                                       "ORDER BY episode",
                                       {id});
    if (!progress) {
        return std::unexpected(progress.error());
    }
    while (true) {
        auto row = next_progress_row(*progress);
        if (!row) {
            return std::unexpected(row.error());
        }
        if (!*row) {
            return movie;
        }
        (*movie)->progress.push_back(**row);
    }
}

// An offset given without a limit is ignored. Movies are ordered by id, which keeps pages stable
// between calls while the table is unchanged.
util::Result<std::vector<Movie>> list_movies(Connection& connection, const MoviesQuery& query) {
    const std::string search = query.search.value_or(std::string());
    std::string sql(movie_select);
    // With no search given, the first test lets every row through, untitled ones included. With a
    // search, LIKE on a NULL title yields NULL, so untitled movies drop out.
    sql += "WHERE (?1 = '' OR m.title LIKE ?2 ESCAPE '\\')\nORDER BY m.id";
    if (query.limit) {
        sql += "\nLIMIT ?3 OFFSET ?4";
    }
    auto statement = connection.prepare(sql);
    if (!statement) {
        return std::unexpected(statement.error());
    }
    const std::string pattern = like_pattern(search);
    util::Status bound;
    // This condition must mirror the one that appended LIMIT, since parameters 3 and 4 exist only
    // in that case.
    if (query.limit) {
        // SQLite takes a negative LIMIT as no limit at all, so the value is forced into 1 to
        // 10000: -5 and 0 become 1, and 50000 becomes 10000. A negative offset becomes 0.
        std::int64_t limit = *query.limit < 2 ? 1 : std::min(*query.limit, max_page);
        std::int64_t offset = query.offset && *query.offset > 0 ? *query.offset : 0;
        bound = statement->bind_params({search, pattern, limit, offset});
    } else {
        bound = statement->bind_params({search, pattern});
    }
    if (!bound) {
        return std::unexpected(bound.error());
    }
    auto listed = collect_rows<Movie>(*statement, read_movie_row);
    if (!listed) {
        return listed;
    }
    std::vector<Movie>& movies = *listed;
    if (movies.empty()) {
        return listed;
    }

    // One pass over the whole progress table instead of a query per movie.
    std::unordered_map<std::int64_t, std::size_t> index_of;
    index_of.reserve(movies.size());
    for (std::size_t i = 0; i < movies.size(); ++i) {
        // Maps each id to its position in the list, so a progress row finds its movie without a
        // search.
        index_of.emplace(movies[i].id, i);
    }
    // Sorting by episode within each movie gives the same progress order as load_movie.
    auto progress = connection.prepare("SELECT movie_id, episode, position_secs, updated_at\n"
                                       "FROM progress\n"
                                       "ORDER BY movie_id, episode");
    if (!progress) {
        return std::unexpected(progress.error());
    }
    while (true) {
        auto row = next_progress_row(*progress, 1);
        if (!row) {
            return std::unexpected(row.error());
        }
        if (!*row) {
            break;
        }
        // The statement still stands on the row just read, so its movie_id must be fetched before
        // the next step.
        auto movie_id = progress->column_int(0);
        if (!movie_id) {
            return std::unexpected(movie_id.error());
        }
        // Progress of movies outside this page or search has no index entry and is skipped.
        if (auto found = index_of.find(*movie_id); found != index_of.end()) {
            movies[found->second].progress.push_back(**row);
        }
    }
    return listed;
}

// The primary key (movie_id, episode) allows one row per episode, so saving 120.5 and then 300
// leaves a single row at 300 with a new time. With foreign keys on, a movie_id that is not in the
// movie table makes the write fail.
util::Status upsert_progress(Connection& connection, std::int64_t movie_id, std::int64_t episode,
                             double position_secs) {
    return connection.execute(
        "INSERT INTO progress (movie_id, episode, position_secs, updated_at)\n"
        "VALUES (?1, ?2, ?3, unixepoch())\n"
        "ON CONFLICT(movie_id, episode) DO UPDATE SET\n"
        "  position_secs = excluded.position_secs,\n"
        "  updated_at = excluded.updated_at",
        {movie_id, episode, position_secs});
}

// Nothing is returned to the caller: a poisoned lock or a failed write ends up only as a log line.
void save_cast_progress(LibraryDb& db, std::int64_t movie_id, std::int64_t episode,
                        double position_secs) {
    // The lambda bounds the guard's life, so the mutex is released before anything is logged.
    util::Status written = [&]() -> util::Status {
        auto guard = lock_db_mutex(db);
        if (!guard) {
            return util::fail_quoting("db lock", guard.error());
        }
        return upsert_progress(guard->connection(), movie_id, episode, position_secs);
    }();
    if (!written) {
        util::log_line("cast progress write failed: " + written.error().message);
    }
}

// All or nothing: one entry that is not a string rejects the whole list, because dropping it would
// shift the episode numbers after it. An empty array is valid and gives an empty list, which
// differs from nullopt.
std::optional<std::vector<std::string>> parse_episode_list(std::string_view children_json) {
    auto parsed = util::parse_json_strict(children_json);
    if (!parsed || !parsed->is_array()) {
        return std::nullopt;
    }
    std::vector<std::string> entries;
    entries.reserve(parsed->size());
    for (const util::Json& entry : *parsed) {
        if (!entry.is_string()) {
            return std::nullopt;
        }
        entries.push_back(entry.get<std::string>());
    }
    return entries;
}

// The inverse of parse_episode_list. Order is kept, since movie_file_path finds an episode by its
// position.
std::string episode_list_text(const std::vector<std::string>& entries) {
    util::Json array = util::Json::array();
    for (const std::string& entry : entries) {
        array.push_back(entry);
    }
    return util::json_text(array);
}

// Leading slashes are removed because joining an absolute path would replace the left side:
// "/films/Show" with "/e1.mkv" must give "/films/Show/e1.mkv", not "/e1.mkv". An entry made only
// of slashes gives the folder itself with a trailing separator.
std::filesystem::path join_episode_entry(std::string_view movie_path, std::string_view entry) {
    std::size_t start = entry.find_first_not_of("/\\");
    std::string_view relative =
        start == std::string_view::npos ? std::string_view() : entry.substr(start);
    return std::filesystem::path(movie_path) / std::filesystem::path(relative);
}

// A movie without an episode list answers only to episode 0. The path is computed from the stored
// texts alone; whether the file exists is not checked.
std::optional<std::filesystem::path> movie_file_path(const Movie& movie, std::int64_t episode) {
    if (!movie.children_json) {
        if (episode == 0) {
            return std::filesystem::path(movie.path);
        }
        return std::nullopt;
    }
    auto entries = parse_episode_list(*movie.children_json);
    if (!entries || episode < 0) {
        return std::nullopt;
    }
    // Episodes count from 1, and 0 also means the first. With three entries, 0 and 1 give index 0,
    // 3 gives index 2, and 4 is out of range. Negative numbers were turned away above, so the cast
    // cannot wrap.
    std::uint64_t index = episode == 0 ? 0 : static_cast<std::uint64_t>(episode) - 1;
    if (index >= entries->size()) {
        return std::nullopt;
    }
    return join_episode_entry(movie.path, (*entries)[index]);
}

util::Json serialize_progress(const PlaybackProgress& progress) {
    util::Json json = util::Json::object();
    json["episode"] = progress.episode;
    json["positionSecs"] = progress.position_secs;
    json["updatedAt"] = progress.updated_at;
    return json;
}

// Absent values are written as null rather than left out, so the set of keys is the same for each
// movie. childrenJson carries the stored text unparsed, and progress is an array even when there
// is none.
util::Json serialize_movie_ipc(const Movie& movie) {
    util::Json json = util::Json::object();
    json["id"] = movie.id;
    json["title"] = util::json_or_null(movie.title);
    json["relativePath"] = movie.relative_path;
    json["placeId"] = movie.place_id;
    json["path"] = movie.path;
    json["duration"] = util::json_or_null(movie.duration);
    json["cover"] = util::json_or_null(movie.cover);
    json["childrenJson"] = util::json_or_null(movie.children_json);
    json["addedAt"] = movie.added_at;
    json["container"] = util::json_or_null(movie.container);
    json["videoCodec"] = util::json_or_null(movie.video_codec);
    json["audioCodec"] = util::json_or_null(movie.audio_codec);
    json["width"] = util::json_or_null(movie.width);
    json["height"] = util::json_or_null(movie.height);
    json["playability"] = util::json_or_null(movie.playability);
    util::Json progress = util::Json::array();
    for (const PlaybackProgress& entry : movie.progress) {
        progress.push_back(serialize_progress(entry));
    }
    json["progress"] = std::move(progress);
    return json;
}

// Built from the same object as serialize_movie_ipc, so a field added there appears in this text
// as well.
std::string serialize_movie_json(const Movie& movie) {
    return util::json_text(serialize_movie_ipc(movie));
}

} // namespace movanith::library
