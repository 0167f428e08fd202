#pragma once

// Taking a command's page arguments from the call, and the outcome every command answers with.

#include "library/movies.hpp"
#include "platform/desktop/invoke.hpp"
#include "util/json.hpp"

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace movanith::commands {

// The result to resolve with, or the value to reject with.
using CommandOutcome = std::expected<util::Json, util::Json>;

inline CommandOutcome reject_text(std::string text) {
    return std::unexpected(util::Json(std::move(text)));
}

// The arguments of one call, the source `util::read_fields` takes a command's record from. Keys
// the command does not name are ignored; a value that is not an object has no keys. Every
// refusal is the whole rejection text of the call.
class CommandArgs {
public:
    CommandArgs(std::string command, platform::desktop::InvokeArgs args)
        : command_(std::move(command)), args_(std::move(args)) {}

    const std::string& command() const { return command_; }

    // Present, not null and of type T (integers: JSON integers in signed 64 bits; double: any
    // JSON number; bool; std::string; library::MoviesQuery). The page names every argument, so
    // only the key counts, not the field's place.
    template <class T>
    std::expected<T, std::string> required(std::size_t /*index*/, std::string_view key) const {
        auto found = find(key);
        if (!found) {
            return std::unexpected(found.error());
        }
        if (*found == nullptr) {
            return std::unexpected(platform::desktop::missing_key_text(key, command_));
        }
        return typed<T>(key, **found);
    }

    // Absent or null: none.
    template <class T>
    std::expected<std::optional<T>, std::string> optional(std::size_t /*index*/,
                                                          std::string_view key) const {
        auto found = find(key);
        if (!found) {
            return std::unexpected(found.error());
        }
        if (*found == nullptr || (*found)->is_null()) {
            return std::optional<T>{};
        }
        auto value = typed<T>(key, **found);
        if (!value) {
            return std::unexpected(value.error());
        }
        return std::optional<T>{std::move(*value)};
    }

private:
    // The member, null when absent, or the bytes-payload refusal.
    std::expected<const util::Json*, std::string> find(std::string_view key) const;

    template <class T>
    std::expected<T, std::string> typed(std::string_view key, const util::Json& value) const {
        auto read = read_value<T>(value);
        if (!read) {
            return std::unexpected(
                platform::desktop::invalid_args_text(key, command_, read.error()));
        }
        return read;
    }

    template <class T> static std::expected<T, std::string> read_value(const util::Json& value) {
        if constexpr (std::is_same_v<T, library::MoviesQuery>) {
            return read_movies_query(value);
        } else {
            return util::json_as<T>(value);
        }
    }

    // A `MoviesQuery`: an object whose members `offset`, `limit` and `search` are each absent or
    // null when not given, or an array of the three in that order (null when not given).
    static std::expected<library::MoviesQuery, std::string>
    read_movies_query(const util::Json& value);

    std::string command_;
    platform::desktop::InvokeArgs args_;
};

} // namespace movanith::commands
