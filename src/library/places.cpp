/*
 * Keeps two tables through a connection it borrows: place, the root folders of the library, and
 * config, the key/value settings. Both are written with upserts, so repeating a path or key
 * updates the existing row instead of adding one. The place functions and the raw config read and
 * write hand SQL errors back to the caller. The two typed setting readers sit on top of
 * read_config_value and turn an error into a fallback value instead.
 */
#include "library/places.hpp"

#include "library/unicode_text.hpp"

#include <utility>

namespace movanith::library {

util::Result<std::int64_t> insert_place(Connection& connection, std::string_view path,
                                        std::optional<std::string_view> name) {
    // excluded.name is the name this call tried to insert. Adding a path first as "Films" and then
    // with no name therefore leaves NULL in the column. SQLite accepts ON CONFLICT(path) only
    // while path carries a unique constraint or index.
    auto inserted = connection.execute("INSERT INTO place (path, name) VALUES (?1, ?2)\n"
                                       "ON CONFLICT(path) DO UPDATE SET name = excluded.name",
                                       {path, name});
    if (!inserted) {
        return std::unexpected(inserted.error());
    }
    // last_insert_rowid does not name the row an upsert updated, so read the id back.
    auto id = query_row<std::int64_t>(connection, "SELECT id FROM place WHERE path = ?1", {path},
                                      [](const Statement& row) { return row.column_int(0); });
    if (!id) {
        return std::unexpected(id.error());
    }
    // The outer result reports a failed query, the inner optional a query that found no row, so
    // both need their own check before the double dereference.
    if (!*id) {
        return util::fail("place row missing after insert");
    }
    return **id;
}

util::Status delete_place(Connection& connection, std::int64_t id) {
    // Only the place row is named here, so the removal of its movies and their progress depends on
    // the database schema carrying the delete on to them.
    return connection.execute("DELETE FROM place WHERE id = ?1", {id});
}

util::Result<std::vector<PlaceRow>> list_place_rows(Connection& connection) {
    auto statement = connection.prepare("SELECT id, path, name FROM place ORDER BY id");
    if (!statement) {
        return std::unexpected(statement.error());
    }
    return collect_rows<PlaceRow>(*statement, [](const Statement& row) -> util::Result<PlaceRow> {
        PlaceRow place;
        util::Error error;
        // Column indexes follow the order of the SELECT list and must change with it. The chain
        // stops at the first column that cannot be read, which leaves that column's cause in
        // error.
        if (!(take(row.column_int(0), place.id, error) &&
              take(row.column_text(1), place.path, error) &&
              take(row.column_optional_text(2), place.name, error))) {
            return std::unexpected(std::move(error));
        }
        return place;
    });
}

util::Result<std::vector<PlaceRoot>> list_place_roots(Connection& connection) {
    auto statement = connection.prepare("SELECT id, path FROM place");
    if (!statement) {
        return std::unexpected(statement.error());
    }
    return collect_rows<PlaceRoot>(*statement, [](const Statement& row) -> util::Result<PlaceRoot> {
        PlaceRoot root;
        util::Error error;
        if (!(take(row.column_int(0), root.id, error) &&
              take(row.column_text(1), root.path, error))) {
            return std::unexpected(std::move(error));
        }
        return root;
    });
}

util::Json serialize_place_row(const PlaceRow& row) {
    util::Json json = util::Json::object();
    json["id"] = row.id;
    json["path"] = row.path;
    // Both arms are wrapped so that they share one type. The "name" member is present even for an
    // unnamed place, as JSON null.
    json["name"] = row.name ? util::Json(*row.name) : util::Json(nullptr);
    return json;
}

util::Result<std::optional<std::string>> read_config_value(Connection& connection,
                                                           std::string_view key) {
    // The row type is itself optional, which gives two levels below the result: the outer one is
    // empty when the key has no row, the inner one when the row holds NULL.
    auto value = query_row<std::optional<std::string>>(
        connection, "SELECT value FROM config WHERE key = ?1", {key},
        [](const Statement& row) { return row.column_optional_text(0); });
    if (!value) {
        return std::unexpected(value.error());
    }
    // No row and a NULL value both answer nothing.
    return value->value_or(std::nullopt);
}

util::Status write_config_value(Connection& connection, std::string_view key,
                                std::string_view value) {
    return connection.execute("INSERT INTO config (key, value) VALUES (?1, ?2)\n"
                              "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                              {key, value});
}

bool hw_accel_enabled(Connection& connection) {
    auto value = read_config_value(connection, "hw_accel");
    if (!value) {
        return false;
    }
    // The comparison is exact, so a stored "OFF" or "false" still counts as enabled, as does a key
    // with no value.
    return !*value || **value != "off";
}

std::vector<std::string> default_search_extensions() {
    return {"mp4", "mkv", "avi", "mov", "webm", "ts", "m2ts", "wmv", "flv"};
}

std::vector<std::string> parse_search_extensions(const std::optional<std::string>& setting) {
    if (!setting) {
        return default_search_extensions();
    }
    auto parsed = util::parse_json_strict(*setting);
    if (!parsed || !parsed->is_array() || parsed->empty()) {
        return default_search_extensions();
    }
    std::vector<std::string> extensions;
    extensions.reserve(parsed->size());
    for (const util::Json& entry : *parsed) {
        if (!entry.is_string()) {
            // One entry that is not a text discards the whole setting: ["mp4", 5] gives the nine
            // defaults, not "mp4" alone. A valid ["MKV", ".Ts"] gives "mkv" and ".ts".
            return default_search_extensions();
        }
        extensions.push_back(unicode_lower(entry.get_ref<const std::string&>()));
    }
    return extensions;
}

std::vector<std::string> read_search_extensions(Connection& connection) {
    auto value = read_config_value(connection, "search_extensions");
    if (!value) {
        return default_search_extensions();
    }
    return parse_search_extensions(*value);
}

} // namespace movanith::library
