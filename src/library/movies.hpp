#pragma once

#include "library/database.hpp"
#include "library/sqlite.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace movanith::library {

// One saved resume position.
struct PlaybackProgress {
    std::int64_t episode = 0;
    double position_secs = 0.0;
    std::int64_t updated_at = 0; // Unix seconds
};

// One library entry: a single video file, or a folder of episode files.
struct Movie {
    std::int64_t id = 0;
    std::optional<std::string> title;
    std::string relative_path;
    std::int64_t place_id = 0;
    std::string path; // the place's path with relative_path appended
    std::optional<double> duration;
    std::optional<std::string> cover;
    std::optional<std::string> children_json; // the EpisodeList text, unparsed
    std::int64_t added_at = 0;
    std::optional<std::string> container;
    std::optional<std::string> video_codec;
    std::optional<std::string> audio_codec;
    std::optional<std::int64_t> width;
    std::optional<std::int64_t> height;
    std::optional<std::string> playability; // "direct", "remux" or "transcode" as stored
    std::vector<PlaybackProgress> progress; // ascending by episode
};

// Absent members: from the first movie, no page limit, no filter.
struct MoviesQuery {
    std::optional<std::int64_t> offset;
    std::optional<std::int64_t> limit;
    std::optional<std::string> search;
};

// The cover backfill's candidate row: id, full path, children_json, stored duration.
struct BackfillRow {
    std::int64_t id = 0;
    std::string path;
    std::optional<std::string> children_json;
    std::optional<double> duration;
};

// --- Row readers (column order of the statements) ---

// Reads the current row: id, title, relative_path, place_id, path, duration, cover,
// children_json, added_at, container, video_codec, audio_codec, width, height, playability.
// The progress list is empty.
util::Result<Movie> read_movie_row(const Statement& statement);
// Steps, then reads a movie row; nothing at the end of the rows.
util::Result<std::optional<Movie>> next_movie_row(Statement& statement);
// Steps, then reads episode, position_secs, updated_at starting at first_column.
util::Result<std::optional<PlaybackProgress>> next_progress_row(Statement& statement,
                                                                int first_column = 0);
// Steps, then reads id, path, children_json, duration.
util::Result<std::optional<BackfillRow>> next_backfill_row(Statement& statement);

// --- Queries; the caller holds the LibraryDb lock ---

// Nothing when no movie has that id.
util::Result<std::optional<Movie>> load_movie(Connection& connection, std::int64_t id);

// Movies in ascending id order whose title contains query.search (ASCII letters compared without
// case; % _ and \ match only themselves). A page (limit clamped to 1…10000, negative offset 0)
// only when a limit is given; without one the offset is ignored.
util::Result<std::vector<Movie>> list_movies(Connection& connection, const MoviesQuery& query);

// One row per movie and episode; the time stamp is the engine's current Unix time.
util::Status upsert_progress(Connection& connection, std::int64_t movie_id, std::int64_t episode,
                             double position_secs);

// Locks the database itself and writes the progress; any failure ("db lock: " + cause on a
// poisoned lock, or the statement's error) is printed as "cast progress write failed: …" on
// standard error and dropped.
void save_cast_progress(LibraryDb& db, std::int64_t movie_id, std::int64_t episode,
                        double position_secs);

// --- Episode lists ---

// Reads an EpisodeList text: a JSON array of texts. Nothing when it is not exactly that.
std::optional<std::vector<std::string>> parse_episode_list(std::string_view children_json);

// Writes an EpisodeList: a compact JSON array of the entries, as given.
std::string episode_list_text(const std::vector<std::string>& entries);

// Joins an EpisodeList entry to the movie's path after dropping its leading "/" and "\".
std::filesystem::path join_episode_entry(std::string_view movie_path, std::string_view entry);

// The file of an episode: without a list, episode 0 is the movie's own file; with one, episodes 0
// and 1 are its first entry and n ≥ 1 entry n−1. Nothing for an episode the movie does not have
// or a list that does not parse.
std::optional<std::filesystem::path> movie_file_path(const Movie& movie, std::int64_t episode);

// --- JSON forms: the sixteen members in order, absent values as null ---

util::Json serialize_progress(const PlaybackProgress& progress);
// The value for desktop command replies.
util::Json serialize_movie_ipc(const Movie& movie);
// The same document as text, for LAN replies.
std::string serialize_movie_json(const Movie& movie);

} // namespace movanith::library
