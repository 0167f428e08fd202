/*
 * Guards and performs the writes of probe results to movie rows. The stamp in probed_source ties
 * the stored columns to one state of one file. The write functions do not check it against the
 * caller's expectation, so probe_write_allowed or its backfill form has to be asked first, with no
 * other write to the row in between. When store_probe sees a new stamp it clears cover and
 * probed_at, which puts the movie back among the rows read_backfill_candidates returns; a stored
 * cover or a set probed_at takes it out again.
 */
#include "library/probe_store.hpp"

#include "library/probe_stamp.hpp"

#include <utility>

namespace movanith::library {

util::Result<std::optional<std::string>> read_probed_source(Connection& connection,
                                                            std::int64_t movie_id) {
    auto stored = query_row<std::optional<std::string>>(
        connection, "SELECT probed_source FROM movie WHERE id = ?1", {movie_id},
        [](const Statement& row) { return row.column_optional_text(0); });
    if (!stored) {
        return std::unexpected(stored.error());
    }
    // An unknown movie and one without a stamp both answer nothing; movie_row_exists tells them
    // apart.
    return stored->value_or(std::nullopt);
}

// Answers whether results for new_stamp may still be written, given what the row says now. False
// is an ordinary answer meaning the results are out of date; an error means only that the row
// could not be read. Without probed_file the call follows the backfill rule and expected_stamp is
// ignored.
util::Result<bool> probe_write_allowed(Connection& connection, std::int64_t movie_id,
                                       const std::optional<std::filesystem::path>& probed_file,
                                       const std::optional<std::string>& expected_stamp,
                                       const std::string& new_stamp) {
    struct Row {
        std::string path;
        std::optional<std::string> children;
        std::optional<std::string> stored;
    };
    auto row = query_row<Row>(connection,
                              "SELECT p.path || m.relative_path, m.children_json, "
                              "m.probed_source FROM movie m JOIN place p ON m.place_id "
                              "= p.id WHERE m.id = ?1",
                              {movie_id}, [](const Statement& s) -> util::Result<Row> {
                                  Row read;
                                  util::Error error;
                                  if (!(take(s.column_text(0), read.path, error) &&
                                        take(s.column_optional_text(1), read.children, error) &&
                                        take(s.column_optional_text(2), read.stored, error))) {
                                      return std::unexpected(std::move(error));
                                  }
                                  return read;
                              });
    if (!row) {
        return std::unexpected(row.error());
    }
    // The inner join also yields no row when the movie's place is gone, so that case is refused
    // along with a deleted movie.
    if (!*row) {
        return false;
    }
    // The main file is worked out again from the current row, because a changed episode list can
    // make another file the first entry since the probe began.
    const std::filesystem::path primary = primary_media_path((*row)->path, (*row)->children);
    if (probed_file && *probed_file != primary) {
        return false;
    }
    // The stamp must name the main file and be well formed. Its size and time are not compared
    // with the disk here. path_text is needed because stamps hold the path in its UTF-8
    // replacement form.
    if (!parse_probe_stamp(new_stamp, path_text(primary))) {
        return false;
    }
    const std::optional<std::string>& stored = (*row)->stored;
    if (probed_file) {
        // The row may still hold the stamp the caller started from, or already hold the new one.
        // With expected S1 and new S2, a stored S1 or S2 passes and S3 is refused. Two empty
        // optionals compare equal, so a movie that had no stamp and still has none passes too.
        return stored == expected_stamp || stored == new_stamp;
    }
    // The backfill has no earlier stamp to compare with, so it may fill an unstamped row or repeat
    // the same stamp, but not replace a different one.
    return !stored || *stored == new_stamp;
}

util::Result<bool> backfill_probe_write_allowed(Connection& connection, std::int64_t movie_id,
                                                const std::string& new_stamp) {
    return probe_write_allowed(connection, movie_id, std::nullopt, std::nullopt, new_stamp);
}

util::Result<std::optional<std::string>> store_probe(Connection& connection, std::int64_t movie_id,
                                                     const ProbeColumns& probe,
                                                     const std::string& stamp) {
    struct Row {
        std::optional<std::string> stamp;
        std::optional<std::string> cover;
    };
    // The old cover has to be read before the UPDATE, which may set it to NULL.
    auto row = query_row<Row>(connection, "SELECT probed_source, cover FROM movie WHERE id = ?1",
                              {movie_id}, [](const Statement& s) -> util::Result<Row> {
                                  Row read;
                                  util::Error error;
                                  if (!(take(s.column_optional_text(0), read.stamp, error) &&
                                        take(s.column_optional_text(1), read.cover, error))) {
                                      return std::unexpected(std::move(error));
                                  }
                                  return read;
                              });
    if (!row) {
        return std::unexpected(row.error());
    }
    if (!*row) {
        return util::fail("Query returned no rows");
    }
    // An empty stored stamp differs from any text, so the first probe of a movie counts as a
    // change.
    const bool changed = (*row)->stamp != stamp;
    // ?10 is the changed flag. With a stored duration of 90 and a probe that found none, a changed
    // file ends with NULL and an unchanged one keeps 90. The container, codec, size and
    // playability columns take the new values either way, including NULL.
    auto updated = connection.execute(
        "UPDATE movie SET "
        "duration = CASE WHEN ?10 THEN ?2 ELSE COALESCE(?2, duration) END, "
        "cover = CASE WHEN ?10 THEN NULL ELSE cover END, "
        "container = ?3, video_codec = ?4, audio_codec = ?5, width = ?6, "
        "height = ?7, playability = ?8, "
        "probed_at = CASE WHEN ?10 THEN NULL ELSE probed_at END, "
        "probed_source = ?9 WHERE id = ?1",
        {movie_id, probe.duration, probe.container, probe.video_codec, probe.audio_codec,
         probe.width, probe.height, probe.playability, stamp, changed ? 1 : 0});
    if (!updated) {
        return std::unexpected(updated.error());
    }
    if (!changed) {
        return std::optional<std::string>{};
    }
    // Hands back the cover value the row has just lost, which is no longer stored there. It is
    // empty if the row had no cover.
    return std::move((*row)->cover);
}

util::Result<bool> movie_row_exists(Connection& connection, std::int64_t movie_id) {
    auto found =
        query_row<std::int64_t>(connection, "SELECT 1 FROM movie WHERE id = ?1", {movie_id},
                                [](const Statement& row) { return row.column_int(0); });
    if (!found) {
        return std::unexpected(found.error());
    }
    // The selected constant carries no information; only the presence of a row counts.
    return found->has_value();
}

util::Result<std::vector<BackfillRow>> read_backfill_candidates(Connection& connection) {
    auto statement = connection.prepare("SELECT m.id, p.path || m.relative_path, "
                                        "m.children_json, m.duration "
                                        "FROM movie m JOIN place p ON m.place_id = p.id "
                                        "WHERE m.cover IS NULL AND m.probed_at IS NULL "
                                        "ORDER BY m.id");
    if (!statement) {
        return std::unexpected(statement.error());
    }
    std::vector<BackfillRow> rows;
    // All rows are gathered before returning, so the caller can update movies without a read still
    // stepping through the same table. An error part way discards the rows read so far.
    while (true) {
        auto row = next_backfill_row(*statement);
        if (!row) {
            return std::unexpected(row.error());
        }
        if (!*row) {
            return rows;
        }
        rows.push_back(std::move(**row));
    }
}

util::Status store_backfill_probe(Connection& connection, std::int64_t movie_id,
                                  const ProbeColumns& probe, const std::string& stamp) {
    // Unlike store_probe, this keeps the cover and falls back to the old duration even when the
    // stamp differs. Setting probed_at takes the movie off the candidate list whether or not a
    // cover follows.
    return connection.execute("UPDATE movie SET "
                              "duration = COALESCE(?2, duration), "
                              "container = ?3, "
                              "video_codec = ?4, "
                              "audio_codec = ?5, "
                              "width = ?6, "
                              "height = ?7, "
                              "playability = ?8, "
                              "probed_at = unixepoch(), "
                              "probed_source = ?9 "
                              "WHERE id = ?1",
                              {movie_id, probe.duration, probe.container, probe.video_codec,
                               probe.audio_codec, probe.width, probe.height, probe.playability,
                               stamp});
}

util::Status store_cover(Connection& connection, std::int64_t movie_id, std::string_view cover) {
    // Leaves probed_at and the stamp as they are. An id without a row matches nothing, which SQL
    // does not treat as an error.
    return connection.execute("UPDATE movie SET cover = ?2 WHERE id = ?1", {movie_id, cover});
}

util::Status mark_probed(Connection& connection, std::int64_t movie_id, const std::string& stamp) {
    // Records that this file state was dealt with while leaving duration, codecs and cover
    // untouched. The movie then stays off the candidate list, even without a cover, until
    // store_probe meets a different stamp and clears probed_at.
    return connection.execute(
        "UPDATE movie SET probed_at = unixepoch(), probed_source = ?2 WHERE id = ?1",
        {movie_id, stamp});
}

} // namespace movanith::library
