#include "commands/args.hpp"

#include <cstdint>

namespace movanith::commands {

namespace {

// A member of the query: absent or null is none, anything else must have the type.
template <class T>
std::expected<std::optional<T>, std::string> query_member(const util::Json& query,
                                                          std::string_view key) {
    auto it = query.find(key);
    if (it == query.end() || it->is_null()) {
        return std::optional<T>{};
    }
    auto read = util::json_as<T>(*it);
    if (!read) {
        return std::unexpected(std::string(key) + ": " + read.error());
    }
    return std::optional<T>{std::move(*read)};
}

} // namespace

std::expected<const util::Json*, std::string> CommandArgs::find(std::string_view key) const {
    if (!std::holds_alternative<util::Json>(args_)) {
        return std::unexpected(platform::desktop::bytes_payload_text(key, command_));
    }
    const util::Json& object = std::get<util::Json>(args_);
    if (!object.is_object()) {
        return nullptr;
    }
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::expected<std::optional<library::MoviesQuery>, std::string>
CommandArgs::movies_query(std::string_view key) const {
    auto found = find(key);
    if (!found) {
        return std::unexpected(found.error());
    }
    if (*found == nullptr || (*found)->is_null()) {
        return std::optional<library::MoviesQuery>{};
    }
    const util::Json& value = **found;
    auto refuse = [&](const std::string& cause) {
        return std::unexpected(platform::desktop::invalid_args_text(key, command_, cause));
    };
    if (!value.is_object()) {
        return refuse("invalid type: " + util::describe_json_value(value) +
                      ", expected struct MoviesQuery");
    }
    library::MoviesQuery query;
    auto search = query_member<std::string>(value, "search");
    if (!search) {
        return refuse(search.error());
    }
    auto offset = query_member<std::int64_t>(value, "offset");
    if (!offset) {
        return refuse(offset.error());
    }
    auto limit = query_member<std::int64_t>(value, "limit");
    if (!limit) {
        return refuse(limit.error());
    }
    query.search = std::move(*search);
    query.offset = *offset;
    query.limit = *limit;
    return query;
}

} // namespace movanith::commands
