#include "library/places.hpp"

namespace movanith::library {

util::Result<std::int64_t> insert_place(Connection&, std::string_view,
                                        std::optional<std::string_view>) {
    return util::fail("not implemented");
}
util::Status delete_place(Connection&, std::int64_t) {
    return util::fail("not implemented");
}
util::Result<std::vector<PlaceRow>> list_place_rows(Connection&) {
    return util::fail("not implemented");
}
util::Result<std::vector<PlaceRoot>> list_place_roots(Connection&) {
    return util::fail("not implemented");
}
util::Json serialize_place_row(const PlaceRow&) {
    return util::Json::object();
}
util::Result<std::optional<std::string>> read_config_value(Connection&, std::string_view) {
    return util::fail("not implemented");
}
util::Status write_config_value(Connection&, std::string_view, std::string_view) {
    return util::fail("not implemented");
}
bool hw_accel_enabled(Connection&) {
    return true;
}
std::vector<std::string> default_search_extensions() {
    return {};
}
std::vector<std::string> parse_search_extensions(const std::optional<std::string>&) {
    return {};
}
std::vector<std::string> read_search_extensions(Connection&) {
    return {};
}

} // namespace movanith::library
