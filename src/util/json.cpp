#include "util/json.hpp"

#include "util/numbers.hpp"

#include <limits>
#include <set>
#include <vector>

namespace movanith::util {

std::string json_text(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

namespace {

constexpr int max_depth = 128;

struct DuplicateWatch {
    // One key set per open container; arrays get an unused set so depths line up.
    std::vector<std::set<std::string>> open;
    std::optional<std::string> duplicate;
    bool too_deep = false;
};

} // namespace

std::expected<Json, JsonReadError> parse_json_strict(std::string_view text) {
    DuplicateWatch watch;
    auto callback = [&watch](int depth, Json::parse_event_t event, Json& parsed) {
        using Event = Json::parse_event_t;
        switch (event) {
        case Event::object_start:
        case Event::array_start:
            if (depth >= max_depth) {
                watch.too_deep = true;
            }
            watch.open.emplace_back();
            break;
        case Event::object_end:
        case Event::array_end:
            if (!watch.open.empty()) {
                watch.open.pop_back();
            }
            break;
        case Event::key:
            if (!watch.open.empty() && parsed.is_string()) {
                const auto& key = parsed.get_ref<const std::string&>();
                if (!watch.open.back().insert(key).second && !watch.duplicate) {
                    watch.duplicate = key;
                }
            }
            break;
        case Event::value:
            break;
        }
        return !watch.too_deep;
    };
    Json result = Json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/false,
                              /*ignore_comments=*/false);
    if (watch.too_deep) {
        return std::unexpected(
            JsonReadError{JsonReadErrorKind::Syntax, "recursion limit exceeded"});
    }
    if (result.is_discarded()) {
        // Parse again with exceptions only to learn the reason; the text is known to be bad.
        try {
            Json reason = Json::parse(text.begin(), text.end());
            (void)reason;
        } catch (const Json::exception& e) {
            return std::unexpected(JsonReadError{JsonReadErrorKind::Syntax, e.what()});
        }
        return std::unexpected(JsonReadError{JsonReadErrorKind::Syntax, "invalid JSON"});
    }
    if (watch.duplicate) {
        return std::unexpected(
            JsonReadError{JsonReadErrorKind::Data, "duplicate field `" + *watch.duplicate + "`"});
    }
    return result;
}

std::string describe_json_value(const Json& value) {
    switch (value.type()) {
    case Json::value_t::null:
        return "null";
    case Json::value_t::boolean:
        return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
        return "integer `" + format_int(value.get<std::int64_t>()) + "`";
    case Json::value_t::number_unsigned:
        return "integer `" + format_uint(value.get<std::uint64_t>()) + "`";
    case Json::value_t::number_float:
        return "floating point `" + format_double(value.get<double>()) + "`";
    case Json::value_t::string:
        return "string " + json_text(value);
    case Json::value_t::object:
        return "map";
    case Json::value_t::array:
        return "sequence";
    default:
        return "value";
    }
}

namespace {

std::unexpected<std::string> invalid_type(const Json& value, std::string_view expected) {
    return std::unexpected("invalid type: " + describe_json_value(value) + ", expected " +
                           std::string(expected));
}

} // namespace

template <> std::expected<std::int64_t, std::string> json_as<std::int64_t>(const Json& value) {
    if (value.is_number_integer() && !value.is_number_unsigned()) {
        return value.get<std::int64_t>();
    }
    if (value.is_number_unsigned()) {
        auto v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::unexpected("invalid value: integer `" + format_uint(v) + "`, expected i64");
        }
        return static_cast<std::int64_t>(v);
    }
    return invalid_type(value, "i64");
}

template <> std::expected<std::uint64_t, std::string> json_as<std::uint64_t>(const Json& value) {
    if (value.is_number_unsigned()) {
        return value.get<std::uint64_t>();
    }
    if (value.is_number_integer()) {
        return std::unexpected("invalid value: integer `" + format_int(value.get<std::int64_t>()) +
                               "`, expected u64");
    }
    return invalid_type(value, "u64");
}

template <> std::expected<double, std::string> json_as<double>(const Json& value) {
    if (value.is_number_float()) {
        return value.get<double>();
    }
    if (value.is_number_unsigned()) {
        return static_cast<double>(value.get<std::uint64_t>());
    }
    if (value.is_number_integer()) {
        return static_cast<double>(value.get<std::int64_t>());
    }
    return invalid_type(value, "f64");
}

template <> std::expected<bool, std::string> json_as<bool>(const Json& value) {
    if (value.is_boolean()) {
        return value.get<bool>();
    }
    return invalid_type(value, "a boolean");
}

template <> std::expected<std::string, std::string> json_as<std::string>(const Json& value) {
    if (value.is_string()) {
        return value.get<std::string>();
    }
    return invalid_type(value, "a string");
}

std::expected<JsonMembers, std::string>
JsonMembers::of(const Json& value, std::string_view type_name, std::size_t member_count) {
    if (!value.is_object() && !value.is_array()) {
        return invalid_type(value, "struct " + std::string(type_name));
    }
    return JsonMembers(&value, std::string(type_name), member_count);
}

const Json* JsonMembers::find(std::size_t index, std::string_view key) const {
    if (value_->is_array()) {
        return index < value_->size() ? &(*value_)[index] : nullptr;
    }
    auto it = value_->find(key);
    return it == value_->end() ? nullptr : &*it;
}

std::string JsonMembers::invalid_length() const {
    return "invalid length " + format_uint(value_->size()) + ", expected struct " + type_name_ +
           " with " + format_uint(member_count_) + " elements";
}

} // namespace movanith::util
