/*
 * Brings the stored movies in step with the folders on disk. refresh_library_job works in three
 * stages: it copies the places and search extensions under the library lock, walks the folders
 * with the lock released, then takes the lock again and lets write_scans store the result in one
 * transaction. Because the database can change during the walk, the write stage reads places and
 * movies afresh and compares the scans with those. Each found movie marks its stored row as seen,
 * and the rows left unseen are the candidates for removal. Cover files are deleted after the
 * commit, and progress reports pass through a reporter that holds back those that come too
 * quickly.
 */
#include "library/refresh.hpp"

#include "library/folder_scan.hpp"
#include "library/movies.hpp"
#include "library/places.hpp"
#include "library/sqlite.hpp"

#include <exception>
#include <filesystem>
#include <map>
#include <set>

namespace movanith::library {

namespace {

using Clock = std::chrono::steady_clock;

// Carries one place's walk from the unlocked stage to the write. The path travels with the id so
// that live_places can tell whether the id still means the same place.
struct PlaceScan {
    std::int64_t place_id = 0;
    std::string place_path;
    std::vector<FoundMovie> movies;
    std::vector<std::string> unreadable_paths;
    std::vector<std::string> stamps; // in step with movies
};

// The snapshot of one row taken before any write. `stored` and `cover` keep the old values after
// the row is updated, and `seen` tells remove_vanished_movies to leave the row alone.
struct ExistingMovie {
    std::int64_t id = 0;
    StoredMovie stored;
    std::optional<std::string> cover;
    bool seen = false;
};

using MovieKey = std::pair<std::string, std::int64_t>; // relative path, place id

// Components of a relative path text; a leading separator is kept as a component of its own.
std::vector<std::string_view> path_components(std::string_view path) {
    // The parts are views into `path`, so its text must outlive them. Empty and "." parts are
    // dropped: "/a//./b/" gives "/", "a", "b". A ".." is kept as an ordinary part and not
    // resolved.
    std::vector<std::string_view> parts;
    if (!path.empty() && path.front() == '/') {
        parts.push_back("/");
    }
    std::size_t at = 0;
    while (at < path.size()) {
        std::size_t end = path.find('/', at);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        std::string_view part = path.substr(at, end - at);
        if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        // Steps over the separator. After the last part `at` is one past the size, which ends the
        // loop.
        at = end + 1;
    }
    return parts;
}

// Compares whole components, not text prefixes: "Show/S1" is below "Show", but "Show 2" is not. A
// base without components, such as "" or ".", has every path below it.
bool at_or_below(std::string_view path, std::string_view base) {
    auto p = path_components(path);
    auto b = path_components(base);
    if (b.size() > p.size()) {
        return false;
    }
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (p[i] != b[i]) {
            return false;
        }
    }
    return true;
}

// Loads the whole table, all places included, keyed as write_found_movie looks movies up. One
// unreadable column fails the whole read, so no refresh is written from a partial picture of the
// table.
util::Result<std::map<MovieKey, ExistingMovie>> read_existing_movies(Connection& connection) {
    auto statement = connection.prepare("SELECT id, relative_path, place_id, title, children_json, "
                                        "cover, probed_source FROM movie");
    if (!statement) {
        return std::unexpected(statement.error());
    }
    std::map<MovieKey, ExistingMovie> movies;
    for (;;) {
        auto row = statement->step();
        if (!row) {
            return std::unexpected(row.error());
        }
        if (!*row) {
            break;
        }
        std::string relative_path;
        std::int64_t place_id = 0;
        ExistingMovie movie;
        util::Error error;
        // The chain stops at the first column that fails, and `error` is then handed to the
        // caller.
        if (!(take(statement->column_int(0), movie.id, error) &&
              take(statement->column_text(1), relative_path, error) &&
              take(statement->column_int(2), place_id, error) &&
              take(statement->column_optional_text(3), movie.stored.title, error) &&
              take(statement->column_optional_text(4), movie.stored.children_json, error) &&
              take(statement->column_optional_text(5), movie.cover, error) &&
              take(statement->column_optional_text(6), movie.stored.probed_source, error))) {
            return std::unexpected(std::move(error));
        }
        movies.emplace(MovieKey{std::move(relative_path), place_id}, std::move(movie));
    }
    return movies;
}

// Re-numbers the saved episode positions of a movie whose episode list changed: each follows its
// file into the new list; a position whose file left the list is dropped. Episode 0 stays.
util::Status move_positions(Connection& connection, std::int64_t movie_id,
                            const std::optional<std::string>& old_json,
                            const std::optional<std::string>& new_json) {
    // Without a list on both sides there is no file to follow from one numbering to the other, so
    // the saved positions stay as they are. The same goes for a list that does not parse.
    if (!old_json || !new_json) {
        return {};
    }
    auto old_list = parse_episode_list(*old_json);
    auto new_list = parse_episode_list(*new_json);
    if (!old_list || !new_list) {
        return {};
    }
    // All rows are read into memory before any is deleted or inserted, because a new number can
    // equal the old number of a row not moved yet. With the old list a, b, c and the new list b,
    // c, d, the position of episode 2 belongs to b and moves to episode 1, while the one saved for
    // a is dropped.
    auto read = connection.prepare("SELECT episode, position_secs, updated_at FROM progress WHERE "
                                   "movie_id = ?1 AND episode > 0",
                                   {movie_id});
    if (!read) {
        return std::unexpected(read.error());
    }
    std::vector<PlaybackProgress> rows;
    for (;;) {
        auto row = next_progress_row(*read);
        if (!row) {
            return std::unexpected(row.error());
        }
        if (!*row) {
            break;
        }
        rows.push_back(**row);
    }
    if (auto ran = connection.execute("DELETE FROM progress WHERE movie_id = ?1 AND episode > 0",
                                      {movie_id});
        !ran) {
        return ran;
    }
    auto insert = connection.prepare("INSERT INTO progress (movie_id, episode, position_secs, "
                                     "updated_at) VALUES (?1, ?2, ?3, ?4)");
    if (!insert) {
        return std::unexpected(insert.error());
    }
    for (const PlaybackProgress& row : rows) {
        // Episodes count from 1 and list entries from 0. The query returned episodes above 0, so
        // the subtraction cannot go negative before the unsigned cast.
        auto old_index = static_cast<std::uint64_t>(row.episode - 1);
        // A position beyond the old list names no file. Its row is already deleted, so skipping it
        // here drops it.
        if (old_index >= old_list->size()) {
            continue;
        }
        const std::string& file = (*old_list)[old_index];
        std::optional<std::int64_t> new_episode;
        // The first equal entry wins when the new list names a file twice.
        for (std::size_t j = 0; j < new_list->size(); ++j) {
            if ((*new_list)[j] == file) {
                new_episode = static_cast<std::int64_t>(j) + 1;
                break;
            }
        }
        if (!new_episode) {
            continue;
        }
        insert->reset();
        auto bound =
            insert->bind_params({movie_id, *new_episode, row.position_secs, row.updated_at});
        if (!bound) {
            return bound;
        }
        if (auto ran = insert->run(); !ran) {
            return ran;
        }
    }
    return {};
}

// A place is live when it still has the id and the path it was walked with: a place removed
// during the walk may have handed its id to a place added since.
util::Result<std::set<std::pair<std::int64_t, std::string>>> live_places(Connection& connection) {
    // Read inside the write transaction, so the places checked and the movies written belong to
    // the same state of the database.
    auto roots = list_place_roots(connection);
    if (!roots) {
        return std::unexpected(roots.error());
    }
    std::set<std::pair<std::int64_t, std::string>> live;
    for (const PlaceRoot& root : *roots) {
        live.emplace(root.id, root.path);
    }
    return live;
}

// The statements that write the movie table, prepared once per refresh.
struct MovieWrites {
    Statement insert;
    Statement update;
    // Kept apart from `update` so that a new title or a longer episode list does not cost the row
    // its probe results and cover.
    Statement reset;
    Statement remove;
};

util::Result<MovieWrites> prepare_movie_writes(Connection& connection) {
    // No RETURNING: the engine fills a temporary table for each row it returns. A new row's id
    // is the last inserted one; a stored row keeps its id.
    auto insert = connection.prepare("INSERT INTO movie (relative_path, place_id, title, "
                                     "children_json, probed_source) VALUES (?1, ?2, ?3, ?4, ?5)");
    if (!insert) {
        return std::unexpected(insert.error());
    }
    auto update = connection.prepare(
        "UPDATE movie SET title = ?2, children_json = ?3, probed_source = ?4 WHERE id = ?1");
    if (!update) {
        return std::unexpected(update.error());
    }
    // probed_source is not cleared here: write_found_movie runs the update first, and that has
    // just stored the new stamp.
    auto reset = connection.prepare("UPDATE movie SET\n"
                                    "duration = NULL,\n"
                                    "cover = NULL,\n"
                                    "container = NULL,\n"
                                    "video_codec = NULL,\n"
                                    "audio_codec = NULL,\n"
                                    "width = NULL,\n"
                                    "height = NULL,\n"
                                    "playability = NULL,\n"
                                    "probed_at = NULL\n"
                                    "WHERE id = ?1");
    if (!reset) {
        return std::unexpected(reset.error());
    }
    auto remove = connection.prepare("DELETE FROM movie WHERE id = ?1");
    if (!remove) {
        return std::unexpected(remove.error());
    }
    return MovieWrites{std::move(*insert), std::move(*update), std::move(*reset),
                       std::move(*remove)};
}

// Runs a prepared statement once more with new parameters.
util::Status run_again(Statement& statement, std::initializer_list<SqlParam> params) {
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so the reset
    // must come first.
    statement.reset();
    if (auto bound = statement.bind_params(params); !bound) {
        return bound;
    }
    return statement.run();
}

// What one refresh writes beside the rows: the summary, and the covers to delete once the
// transaction is committed.
struct WriteOutcome {
    RefreshSummary summary;
    // Refers to the caller's list, which must outlive this object. The paths collected here are
    // needed after write_scans has returned.
    std::vector<std::string>& covers;
};

// Stores one movie the walk found: a new row, or the stored row brought up to date (its probe
// columns cleared when its primary file changed, its saved positions following their files).
util::Status write_found_movie(Connection& connection, MovieWrites& writes, const PlaceScan& scan,
                               std::size_t index, std::map<MovieKey, ExistingMovie>& existing,
                               WriteOutcome& out) {
    const FoundMovie& found = scan.movies[index];
    const std::string& stamp = scan.stamps[index];
    // A movie is recognised by its path and place alone. A renamed or moved file therefore becomes
    // a new row, and the old row counts as vanished.
    auto row = existing.find(MovieKey{found.relative_path, scan.place_id});
    ExistingMovie* old = row != existing.end() ? &row->second : nullptr;
    const MovieChange change = decide_movie_change(old != nullptr ? &old->stored : nullptr, found,
                                                   stamp, scan.unreadable_paths);
    // decide_movie_change withholds the write only for a movie that has a stored row, so `old` is
    // not null in this branch. Marking it seen keeps the removal pass from deleting it.
    if (!change.write) {
        old->seen = true;
        return {};
    }
    if (old == nullptr) {
        if (auto ran = run_again(writes.insert, {found.relative_path, scan.place_id, found.title,
                                                 found.children_json, stamp});
            !ran) {
            return ran;
        }
        // The id must be read right after the insert, since the next insert on this connection
        // replaces it.
        out.summary.added.push_back(connection.last_insert_rowid());
        return {};
    }
    old->seen = true;
    // A row that already holds what was found is left as it is.
    if (change.updated || old->stored.probed_source != stamp) {
        // A row without a stamp also comes here even when nothing else differs: a missing stamp
        // does not count as a change, but the found one is stored for the next refresh to compare
        // with.
        if (auto ran = run_again(writes.update, {old->id, found.title, found.children_json, stamp});
            !ran) {
            return ran;
        }
    }
    if (change.probe_reset) {
        // The file is only noted for deletion. If the transaction rolls back, the row still names
        // this cover, so the file must still exist.
        if (old->cover) {
            out.covers.push_back(*old->cover);
        }
        if (auto ran = run_again(writes.reset, {old->id}); !ran) {
            return ran;
        }
    }
    if (change.updated) {
        out.summary.updated.push_back(old->id);
    }
    if (change.list_changed) {
        // The old list comes from the snapshot, because the row itself already holds the new one.
        return move_positions(connection, old->id, old->stored.children_json, found.children_json);
    }
    return {};
}

// Deletes the stored movies of walked places that the walk no longer found, except those at or
// below a path it could not read.
util::Status remove_vanished_movies(MovieWrites& writes,
                                    const std::map<MovieKey, ExistingMovie>& existing,
                                    const std::map<std::int64_t, const PlaceScan*>& walked,
                                    WriteOutcome& out) {
    // Must run after every scan is written, as the seen marks are complete only then. The loop
    // goes over the snapshot, so deleting rows does not disturb it.
    for (const auto& [key, old] : existing) {
        auto place = walked.find(key.second);
        // A place missing from `walked` was removed or added while the walk ran. Nothing is known
        // about its files, so its movies are not judged vanished.
        if (old.seen || place == walked.end() ||
            !outside_unreadable_paths(place->second->unreadable_paths, key.first,
                                      old.stored.children_json.has_value())) {
            continue;
        }
        out.summary.removed.push_back(old.id);
        if (old.cover) {
            out.covers.push_back(*old.cover);
        }
        if (auto ran = run_again(writes.remove, {old.id}); !ran) {
            return ran;
        }
    }
    return {};
}

// Writes everything the walk found in one transaction. Covers to delete once the
// transaction is committed are added to `covers`.
util::Result<RefreshSummary> write_scans(Connection& connection,
                                         const std::vector<PlaceScan>& scans,
                                         std::vector<std::string>& covers) {
    // Each early return below rolls back through the destructor. Being declared first, the
    // transaction is destroyed last, after the prepared statements are finalised.
    auto transaction = Transaction::begin(connection);
    if (!transaction) {
        return std::unexpected(transaction.error());
    }
    auto live = live_places(connection);
    if (!live) {
        return std::unexpected(live.error());
    }
    auto existing = read_existing_movies(connection);
    if (!existing) {
        return std::unexpected(existing.error());
    }
    auto writes = prepare_movie_writes(connection);
    if (!writes) {
        return std::unexpected(writes.error());
    }

    WriteOutcome out{{}, covers};
    std::map<std::int64_t, const PlaceScan*> walked;
    for (const PlaceScan& scan : scans) {
        // A scan whose place no longer has the same id and path is dropped whole. Writing it could
        // attach movies to a place that has since taken over the id.
        if (!live->contains({scan.place_id, scan.place_path})) {
            continue;
        }
        // Stores a pointer into `scans`, which stays unchanged for the whole call.
        walked.emplace(scan.place_id, &scan);
        for (std::size_t i = 0; i < scan.movies.size(); ++i) {
            if (auto written = write_found_movie(connection, *writes, scan, i, *existing, out);
                !written) {
                return std::unexpected(written.error());
            }
        }
    }
    if (auto removed = remove_vanished_movies(*writes, *existing, walked, out); !removed) {
        return std::unexpected(removed.error());
    }
    if (auto committed = transaction->commit(); !committed) {
        return std::unexpected(committed.error());
    }
    return std::move(out.summary);
}

} // namespace

util::Json serialize_refresh_summary(const RefreshSummary& summary) {
    util::Json json = util::Json::object();
    json["added"] = summary.added;
    json["removed"] = summary.removed;
    json["updated"] = summary.updated;
    return json;
}

util::Json serialize_scan_progress(const ScanProgress& progress) {
    util::Json json = util::Json::object();
    json["path"] = progress.path;
    json["found"] = progress.found;
    return json;
}

util::Status emit_library_refresh(platform::AppEvents& events, const RefreshSummary& summary) {
    return events.emit(library_refresh_event, serialize_refresh_summary(summary));
}

// A report that comes too early is not lost: it stays pending until a later call or the final
// emit_scan_progress sends it, unless a newer one replaces it. After an attempt at 0 ms, reports
// at 40 and 90 ms are held, the second replacing the first, and one at 100 ms is sent.
void throttle_scan_progress(ScanProgressReporter& reporter, ScanProgress progress,
                            Clock::time_point now) {
    reporter.pending = std::move(progress);
    if (reporter.last_attempt && now - *reporter.last_attempt < scan_progress_interval) {
        return;
    }
    emit_scan_progress(reporter, now);
}

void emit_scan_progress(ScanProgressReporter& reporter, Clock::time_point now) {
    if (!reporter.pending) {
        return;
    }
    // The report is taken out before it is sent, so a failed emission is not repeated with the
    // same report.
    ScanProgress progress = std::move(*reporter.pending);
    reporter.pending.reset();
    if (reporter.events != nullptr) {
        (void)reporter.events->emit(scan_progress_event, serialize_scan_progress(progress));
    }
    // Counts the attempt, not the success, so failing emissions are spaced like working ones. With
    // nothing pending the time is left unchanged.
    reporter.last_attempt = now;
}

bool outside_unreadable_paths(const std::vector<std::string>& unreadable,
                              std::string_view relative_path, bool multi_file) {
    for (const std::string& entry : unreadable) {
        // For a folder movie the test runs both ways. An unreadable "Show/S2" holds back the movie
        // "Show", whose episode list may be incomplete, whereas a single file is held back only by
        // an entry at or above it.
        if (entry.empty() || at_or_below(relative_path, entry) ||
            (multi_file && at_or_below(entry, relative_path))) {
            return false;
        }
    }
    return true;
}

MovieChange decide_movie_change(const StoredMovie* stored, const FoundMovie& found,
                                std::string_view stamp,
                                const std::vector<std::string>& unreadable_paths) {
    MovieChange change;
    // A movie without a row gets the default answer: write it, with nothing to reset or move.
    if (stored == nullptr) {
        return change;
    }
    // The stored side counts too: a folder that now shows a single file may have lost the others
    // to an unreadable subfolder.
    bool multi = found.children_json.has_value() || stored->children_json.has_value();
    if (!outside_unreadable_paths(unreadable_paths, found.relative_path, multi)) {
        change.write = false;
        return change;
    }
    // Equal lists have the same first entry: only changed ones are read.
    change.list_changed = stored->children_json != found.children_json;
    // Growing a list from a, b to a, b, c keeps the first entry, so the probe results and cover
    // can stay. Going from no list to a list, or back, changes it from none to an entry and counts
    // as a new primary file.
    bool primary_changed = change.list_changed && first_episode_entry(stored->children_json) !=
                                                      first_episode_entry(found.children_json);
    // A different stamp catches a primary file that changed under the same path. A row without a
    // stamp has nothing to compare, so this test alone does not clear it.
    change.probe_reset =
        primary_changed || (stored->probed_source && *stored->probed_source != stamp);
    change.updated = !stored->title || *stored->title != found.title || change.list_changed ||
                     change.probe_reset;
    return change;
}

// An absent list and one that does not parse both give none, so a change between those two does
// not count as a new primary file.
std::optional<std::string> first_episode_entry(const std::optional<std::string>& children_json) {
    if (!children_json) {
        return std::nullopt;
    }
    auto entries = parse_episode_list(*children_json);
    if (!entries || entries->empty()) {
        return std::nullopt;
    }
    return entries->front();
}

util::Result<RefreshSummary> refresh_library_job(LibraryDb& db, ScanProgressReporter& reporter) {
    std::vector<PlaceRoot> roots;
    std::vector<std::string> extensions;
    {
        auto guard = lock_db(db);
        if (!guard) {
            return std::unexpected(guard.error());
        }
        auto listed = list_place_roots(guard->connection());
        if (!listed) {
            return std::unexpected(listed.error());
        }
        // The roots are moved out of the locked block, so the walk below needs no database access.
        roots = std::move(*listed);
        extensions = read_search_extensions(guard->connection());
    }

    std::vector<PlaceScan> scans;
    std::uint64_t total_before = 0;
    for (const PlaceRoot& root : roots) {
        // The running count goes into each walk and comes back raised, so the reported number
        // continues across places and does not restart at each one.
        PlaceFolderScan walked = scan_place_folder(root.path, extensions, total_before, reporter);
        total_before = walked.found_total;

        PlaceScan scan;
        scan.place_id = root.id;
        scan.place_path = root.path;
        scan.unreadable_paths = std::move(walked.unreadable_paths);
        scan.movies = std::move(walked.movies);
        scan.stamps = std::move(walked.stamps);
        scans.push_back(std::move(scan));
    }

    std::vector<std::string> covers;
    util::Result<RefreshSummary> summary;
    {
        // The lock is taken a second time, and whatever changed since the first block is picked up
        // by write_scans.
        auto guard = lock_db(db);
        if (!guard) {
            return std::unexpected(guard.error());
        }
        summary = write_scans(guard->connection(), scans, covers);
        // A result here means the transaction is committed and no row changed by it needs the old
        // covers. After a failure the files stay, as the rows still name them.
        if (summary) {
            for (const std::string& cover : covers) {
                // With an error code, a file that is missing or cannot be removed raises no
                // exception and does not fail a refresh that is already stored.
                std::error_code ignored;
                std::filesystem::remove(cover, ignored);
            }
        }
    }
    return summary;
}

util::Result<RefreshSummary> refresh_library_task(LibraryDb& db, platform::AppEvents& events) {
    ScanProgressReporter reporter;
    reporter.events = &events;
    util::Result<RefreshSummary> result;
    // An exception becomes an ordinary error result. If it comes from the write stage, unwinding
    // has already rolled the transaction back and released the lock.
    try {
        result = refresh_library_job(db, reporter);
    } catch (const std::exception& e) {
        result = util::fail(std::string("library refresh failed: ") + e.what());
    }
    // Runs after success and failure alike and bypasses the interval, so the last held report
    // still goes out.
    emit_scan_progress(reporter, Clock::now());
    return result;
}

} // namespace movanith::library
