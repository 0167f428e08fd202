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
    if (!value.is_object() && !value.is_array()) {
        return refuse("invalid type: " + util::describe_json_value(value) +
                      ", expected struct MoviesQuery");
    }
    if (auto refusal = array_length_refusal(value)) {
        return refuse(*refusal);
    }
    library::MoviesQuery query;
    auto offset = query_member<std::int64_t>(value, 0, "offset");
    if (!offset) {
        return refuse(offset.error());
    }
    auto limit = query_member<std::int64_t>(value, 1, "limit");
    if (!limit) {
        return refuse(limit.error());
    }
    auto search = query_member<std::string>(value, 2, "search");
    if (!search) {
        return refuse(search.error());
    }
    query.search = std::move(*search);
    query.offset = *offset;
    query.limit = *limit;
    return query;
}

} // namespace movanith::commands
