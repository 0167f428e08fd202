#include "commands/args.hpp"

#include "util/numbers.hpp"

#include <cstdint>

namespace movanith::commands {

namespace {

// The query holds three members: offset, limit and search, in this order when it comes as an
// array.
constexpr std::size_t query_members = 3;

// A member of the query, from its key or, for an array, its place; absent or null is none,
// anything else must have the type.
template <class T>
std::expected<std::optional<T>, std::string> query_member(const util::Json& query,
                                                          std::size_t index, std::string_view key) {
    const util::Json* member = nullptr;
    if (query.is_array()) {
        member = &query[index];
    } else if (auto it = query.find(key); it != query.end()) {
        member = &*it;
    }
    if (member == nullptr || member->is_null()) {
        return std::optional<T>{};
    }
    auto read = util::json_as<T>(*member);
    if (!read) {
        return std::unexpected(std::string(key) + ": " + read.error());
    }
    return std::optional<T>{std::move(*read)};
}

// An array must hold every member, and no more.
std::optional<std::string> array_length_refusal(const util::Json& query) {
    if (!query.is_array() || query.size() == query_members) {
        return std::nullopt;
    }
    const std::string length = util::format_uint(query.size());
    if (query.size() < query_members) {
        return "invalid length " + length + ", expected struct MoviesQuery with " +
               util::format_uint(query_members) + " elements";
    }
    return "invalid length " + length + ", expected fewer elements in array";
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

std::expected<library::MoviesQuery, std::string>
CommandArgs::read_movies_query(const util::Json& value) {
    if (!value.is_object() && !value.is_array()) {
        return std::unexpected("invalid type: " + util::describe_json_value(value) +
                               ", expected struct MoviesQuery");
    }
    if (auto refusal = array_length_refusal(value)) {
        return std::unexpected(std::move(*refusal));
    }
    auto offset = query_member<std::int64_t>(value, 0, "offset");
    if (!offset) {
        return std::unexpected(std::move(offset.error()));
    }
    auto limit = query_member<std::int64_t>(value, 1, "limit");
    if (!limit) {
        return std::unexpected(std::move(limit.error()));
    }
    auto search = query_member<std::string>(value, 2, "search");
    if (!search) {
        return std::unexpected(std::move(search.error()));
    }
    return library::MoviesQuery{.offset = *offset, .limit = *limit, .search = std::move(*search)};
}

} // namespace movanith::commands
