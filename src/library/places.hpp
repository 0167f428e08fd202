#pragma once

#include "library/sqlite.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace movanith::library {

// One place as the desktop page sees it.
struct PlaceRow {
    std::int64_t id = 0;
    std::string path;
    std::optional<std::string> name;
};

// A place as the refresh and the file routes use it.
struct PlaceRoot {
    std::int64_t id = 0;
    std::string path;
};

// Every operation takes the connection of a LibraryDb the caller has locked.

// Stores the path exactly as given; a path already present keeps its id and takes the new name
// (which may be none). Answers the id of the row carrying the path.
util::Result<std::int64_t> insert_place(Connection& connection, std::string_view path,
                                        std::optional<std::string_view> name);
// Deletes the place with its movies and their progress; an unknown id is no error.
util::Status delete_place(Connection& connection, std::int64_t id);
// Ordered by id.
util::Result<std::vector<PlaceRow>> list_place_rows(Connection& connection);
// In the engine's order.
util::Result<std::vector<PlaceRoot>> list_place_roots(Connection& connection);

// {"id": …, "path": …, "name": … or null}
util::Json serialize_place_row(const PlaceRow& row);

// Nothing for a key never written or a NULL value.
util::Result<std::optional<std::string>> read_config_value(Connection& connection,
                                                           std::string_view key);
util::Status write_config_value(Connection& connection, std::string_view key,
                                std::string_view value);

// Conversion of titles rated "transcode" is allowed unless "hw_accel" is exactly "off"; a failed
// read counts as off. Never fails.
bool hw_accel_enabled(Connection& connection);

// "mp4", "mkv", "avi", "mov", "webm", "ts", "m2ts", "wmv", "flv".
std::vector<std::string> default_search_extensions();

// The scan's extension list from the "search_extensions" text: a JSON array of texts, each
// lower-cased (full Unicode), neither trimmed nor stripped of a dot. Absent, not such an array,
// or empty: the default list.
std::vector<std::string> parse_search_extensions(const std::optional<std::string>& setting);

// parse_search_extensions of the stored setting; a failed read counts as absent. Never fails.
std::vector<std::string> read_search_extensions(Connection& connection);

} // namespace movanith::library
