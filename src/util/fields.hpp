#pragma once

// Records read from named input, declared once as a list of fields: each gives its key, the
// member it fills and whether it must be given; a field that may be left out keeps the record's
// own default. The desktop commands' arguments and the LAN routes' JSON bodies read their records
// through the same lists, each source with its own refusal texts.

#include "util/json.hpp"

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

namespace movanith::util {

enum class Presence { Required, Optional };

template <class Record, class T> struct Field {
    std::string_view key;
    T Record::*member;
    Presence presence;
};

template <class Record, class T>
constexpr Field<Record, T> required_field(std::string_view key, T Record::*member) {
    return {key, member, Presence::Required};
}

template <class Record, class T>
constexpr Field<Record, T> optional_field(std::string_view key, T Record::*member) {
    return {key, member, Presence::Optional};
}

// What a field reads: its member's type, or the value type of an optional member (none where the
// field was left out).
template <class T> struct FieldValue { using type = T; };
template <class T> struct FieldValue<std::optional<T>> { using type = T; };

// The fields of a record, in the order they are read (and, for a JSON array, their places). The
// record is part of the type, so that a record without fields is still known.
template <class Record, class... T> struct Fields { std::tuple<Field<Record, T>...> list; };

// `fields<Record>()` for a record that takes nothing.
template <class Record, class... T>
constexpr Fields<Record, T...> fields(Field<Record, T>... list) {
    return Fields<Record, T...>{{list...}};
}

// Fills a default-made record field by field, stopping at the first refusal. `source` answers
// `required<T>(index, key)` with the value or the refusal text, and `optional<T>(index, key)`
// with the value, none or the refusal text; `index` is the field's place in the list.
template <class Record, class Source, class... T>
std::expected<Record, std::string> read_fields(const Source& source,
                                               const Fields<Record, T...>& fields) {
    Record record{};
    std::optional<std::string> refusal;
    std::size_t index = 0;
    auto read_one = [&]<class M>(const Field<Record, M>& field) {
        using V = typename FieldValue<M>::type;
        if (field.presence == Presence::Required) {
            auto value = source.template required<V>(index, field.key);
            if (!value) {
                refusal = std::move(value.error());
                return false;
            }
            record.*field.member = std::move(*value);
        } else {
            auto value = source.template optional<V>(index, field.key);
            if (!value) {
                refusal = std::move(value.error());
                return false;
            }
            if (*value) {
                record.*field.member = std::move(**value);
            }
        }
        ++index;
        return true;
    };
    // Stops at the first field refused; a record without fields reads nothing.
    std::apply([&](const auto&... field) { static_cast<void>((read_one(field) && ...)); },
               fields.list);
    if (refusal) {
        return std::unexpected(std::move(*refusal));
    }
    return record;
}

// A record from a JSON object or from an array of its fields in list order, with the refusals of
// `JsonMembers`; the whole value is named "struct <Record::record_name>".
template <class Record, class... T>
std::expected<Record, std::string> read_json_record(const Json& json,
                                                    const Fields<Record, T...>& fields) {
    auto members = JsonMembers::of(json, Record::record_name, sizeof...(T));
    if (!members) {
        return std::unexpected(std::move(members.error()));
    }
    return read_fields(*members, fields);
}

} // namespace movanith::util
