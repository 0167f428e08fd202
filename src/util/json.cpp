/*
 * Turns JSON text into a value tree and reads typed values back out of such a tree, answering with
 * refusal texts. parse_json_strict feeds the parser's events to a StrictBuilder, which grows the
 * tree in the caller's root and records what went wrong; the function then ranks those records
 * into one error. Reading is a separate pass over a finished value: JsonMembers locates a member
 * by key or by place, and its templates hand it to the matching json_as specialization. Type
 * refusals share describe_json_value, so a wrong type is worded alike for a single value and a
 * whole struct.
 */
#include "util/json.hpp"

#include "util/numbers.hpp"

#include <limits>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace movanith::util {

std::string json_text(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

namespace {

constexpr std::size_t max_depth = 128;

// Builds the value from the parser's events, refuses a key given twice in one object, and ends
// the parse at once when a container would open past the nesting limit (a callback answering
// false would only drop the value while the parse goes on through the rest of the text).
class StrictBuilder final : public nlohmann::json_sax<Json> {
public:
    explicit StrictBuilder(Json& root) : root_(root) {}

    bool null() override { return put(nullptr); }
    bool boolean(bool value) override { return put(value); }
    bool number_integer(number_integer_t value) override { return put(value); }
    bool number_unsigned(number_unsigned_t value) override { return put(value); }
    bool number_float(number_float_t value, const string_t&) override { return put(value); }
    bool string(string_t& value) override { return put(std::move(value)); }
    bool binary(binary_t& value) override { return put(Json::binary(std::move(value))); }

    bool start_object(std::size_t) override { return open(Json::object()); }
    bool key(string_t& key) override {
        Open& object = open_.back();
        // Only the first repeat is kept and the parse goes on, so a syntax error or too deep
        // nesting later in the text still outranks it. For {"a":1,"a":2,"b":3,"b":4} the refusal
        // names a.
        if (!duplicate && object.keys.contains(key)) {
            duplicate = key;
        }
        object.keys.insert(key);
        // Adds the member as null, or finds the existing one on a repeat; the value event that
        // follows fills it through place().
        member_ = &(*object.value)[key];
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(Json::array()); }
    bool end_array() override { return close(); }

    bool parse_error(std::size_t, const std::string&,
                     const nlohmann::detail::exception& error) override {
        syntax_error = error.what();
        return false;
    }

    bool too_deep = false;
    std::optional<std::string> duplicate;
    std::optional<std::string> syntax_error;

private:
    // A container whose end has not come yet. `value` points into the parent's storage, which does
    // not move meanwhile because a parent gains no element or member until its child is closed.
    struct Open {
        Json* value;
        std::set<std::string> keys; // objects only
    };

    // Places a value where the parse stands: the root, the next element of an array, or the
    // member whose key came last.
    Json* place(Json&& value) {
        if (open_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        Json& container = *open_.back().value;
        if (container.is_array()) {
            container.push_back(std::move(value));
            return &container.back();
        }
        *member_ = std::move(value);
        return member_;
    }
    bool put(Json&& value) {
        place(std::move(value));
        return true;
    }
    bool open(Json&& empty) {
        // open_ holds the containers around the new one, so 128 nested arrays pass and the 129th
        // is refused. Returning false ends the parse without a parse_error() call, hence the
        // separate flag.
        if (open_.size() >= max_depth) {
            too_deep = true;
            return false;
        }
        // The container enters the tree while still empty and is filled through the stored
        // pointer, so close() only has to pop.
        Json* value = place(std::move(empty));
        open_.push_back(Open{value, {}});
        return true;
    }
    bool close() {
        open_.pop_back();
        return true;
    }

    Json& root_;
    std::vector<Open> open_;
    // Slot for the value after the latest key. A nested object may overwrite it, which is fine
    // because the outer object gets another key before its next value.
    Json* member_ = nullptr;
};

} // namespace

std::expected<Json, JsonReadError> parse_json_strict(std::string_view text) {
    Json result;
    StrictBuilder builder(result);
    const bool complete = Json::sax_parse(text.begin(), text.end(), &builder);
    // Comes before the `complete` check because the depth stop also makes sax_parse answer false,
    // but leaves syntax_error empty. The duplicate is looked at last, as it counts only for text
    // that parsed to its end.
    if (builder.too_deep) {
        return std::unexpected(
            JsonReadError{JsonReadErrorKind::Syntax, "recursion limit exceeded"});
    }
    if (!complete) {
        return std::unexpected(JsonReadError{JsonReadErrorKind::Syntax,
                                             builder.syntax_error.value_or("invalid JSON")});
    }
    if (builder.duplicate) {
        return std::unexpected(
            JsonReadError{JsonReadErrorKind::Data, "duplicate field `" + *builder.duplicate + "`"});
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
        // Goes through json_text, so the string appears quoted and escaped.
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
    // is_number_integer() is true for unsigned values too. The parser stores 5 as unsigned and -5
    // as signed, so an i64 needs both branches.
    if (value.is_number_integer() && !value.is_number_unsigned()) {
        return value.get<std::int64_t>();
    }
    if (value.is_number_unsigned()) {
        auto v = value.get<std::uint64_t>();
        // 9223372036854775807 still fits; 9223372036854775808 would turn negative in the cast and
        // is refused.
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
    // The parser gives signed storage only to numbers with a minus sign, so -1 is refused as a bad
    // value, not as a bad type.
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
    // Above 2^53 the widening can round: 9007199254740993 is read as 9007199254740992.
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
    // Keeps only the address of `value`, so that Json must outlive the JsonMembers.
    return JsonMembers(&value, std::string(type_name), member_count);
}

// A null pointer means absent: a place past the array's end, or a key the object lacks. A JSON
// null that is present gives a real pointer, which json_as then refuses.
const Json* JsonMembers::find(std::size_t index, std::string_view key) const {
    if (value_->is_array()) {
        return index < value_->size() ? &(*value_)[index] : nullptr;
    }
    auto it = value_->find(key);
    return it == value_->end() ? nullptr : &*it;
}

// Used when a required place lies past the array's end. The expected count includes optional
// members: [7] read for two required members gives "invalid length 1, expected struct ... with 2
// elements".
std::string JsonMembers::invalid_length() const {
    return "invalid length " + format_uint(value_->size()) + ", expected struct " + type_name_ +
           " with " + format_uint(member_count_) + " elements";
}

} // namespace movanith::util
