#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace movanith::util {

// Every JSON text we write keeps its keys in insertion order: the key order of our records is
// fixed.
using Json = nlohmann::ordered_json;

// An optional value as JSON: the value, or null when it is absent.
template <class T> Json json_or_null(const std::optional<T>& value) {
    return value ? Json(*value) : Json(nullptr);
}

// Compact text of a JSON value; invalid UTF-8 in strings is replaced, never thrown on.
std::string json_text(const Json& value);

enum class JsonReadErrorKind {
    Syntax, // not JSON at all
    Data,   // JSON, but not of the expected shape (duplicate keys among them)
};

struct JsonReadError {
    JsonReadErrorKind kind;
    std::string message;
};

// Parses text strictly: a key given twice in one object is a Data error ("duplicate field `k`"),
// trailing text and nesting deeper than 128 levels are Syntax errors. Nothing throws.
std::expected<Json, JsonReadError> parse_json_strict(std::string_view text);

// Names the JSON type of a value the way refusals describe it: `string "abc"`, `integer `5``,
// `floating point `1.5``, `boolean `true``, `null`, `map`, `sequence`.
std::string describe_json_value(const Json& value);

// Strict typed reads of one value: null and values of another type are refused with
// "invalid type: <what it is>, expected <what was asked>". An integer is widened to double;
// a double is never narrowed to an integer.
template <class T> std::expected<T, std::string> json_as(const Json& value);

template <> std::expected<std::int64_t, std::string> json_as<std::int64_t>(const Json& value);
template <> std::expected<std::uint64_t, std::string> json_as<std::uint64_t>(const Json& value);
template <> std::expected<double, std::string> json_as<double>(const Json& value);
template <> std::expected<bool, std::string> json_as<bool>(const Json& value);
template <> std::expected<std::string, std::string> json_as<std::string>(const Json& value);

// The members of a request struct, read from a JSON object (unknown keys ignored) or from a JSON
// array holding the members in declaration order. Reasons name the member: "movieId: invalid
// type…", "missing field `movieId`".
class JsonMembers {
public:
    // Refuses a value that is neither an object nor an array, naming "struct <type_name>".
    static std::expected<JsonMembers, std::string> of(const Json& value, std::string_view type_name,
                                                      std::size_t member_count);

    template <class T>
    std::expected<T, std::string> required(std::size_t index, std::string_view key) const {
        const Json* member = find(index, key);
        if (member == nullptr) {
            if (value_->is_array()) {
                return std::unexpected(invalid_length());
            }
            return std::unexpected("missing field `" + std::string(key) + "`");
        }
        return annotate<T>(key, json_as<T>(*member));
    }

    // Absent means nothing; a present null is a type error like any other wrong type.
    template <class T>
    std::expected<std::optional<T>, std::string> optional(std::size_t index,
                                                          std::string_view key) const {
        const Json* member = find(index, key);
        if (member == nullptr) {
            return std::optional<T>{};
        }
        auto read = annotate<T>(key, json_as<T>(*member));
        if (!read) {
            return std::unexpected(read.error());
        }
        return std::optional<T>{std::move(*read)};
    }

private:
    JsonMembers(const Json* value, std::string type_name, std::size_t member_count)
        : value_(value), type_name_(std::move(type_name)), member_count_(member_count) {}

    const Json* find(std::size_t index, std::string_view key) const;
    std::string invalid_length() const;

    template <class T>
    static std::expected<T, std::string> annotate(std::string_view key,
                                                  std::expected<T, std::string> read) {
        if (!read) {
            return std::unexpected(std::string(key) + ": " + read.error());
        }
        return read;
    }

    const Json* value_;
    std::string type_name_;
    std::size_t member_count_;
};

} // namespace movanith::util
