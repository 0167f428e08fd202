#pragma once

#include "http/message.hpp"
#include "util/fields.hpp"
#include "util/json.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Strict readers of request input. Each gives the value or the finished refusal, with the status
// and opening words that clients rely on:
//   path segments   400 "Invalid URL: …"
//   query strings   400 "Failed to deserialize query string: …"
//   JSON bodies     415 "Expected request with `Content-Type: application/json`"
//                   413 "Failed to buffer the request body: length limit exceeded"
//                   400 "Failed to buffer the request body: …"
//                   400 "Failed to parse the request body as JSON: …"
//                   422 "Failed to deserialize the JSON body into the target type: …"
namespace movanith::http {

inline constexpr std::size_t json_body_limit = 2 * 1024 * 1024;

// Percent-decodes; an escape that is not "%" and two hex digits is kept as it is.
std::string percent_decode(std::string_view text);
// application/x-www-form-urlencoded: "+" is a blank, then percent escapes.
std::string form_decode(std::string_view text);

// --- path segments ---------------------------------------------------------------------------

// The decoded capture `name` (valid UTF-8), or 400 "Invalid URL: …".
std::expected<std::string, Response> path_text(const Request& request, std::string_view name);
// The capture read as a decimal signed 64-bit integer, or 400 "Invalid URL: Cannot parse …".
std::expected<std::int64_t, Response> path_i64(const Request& request, std::string_view name);

// --- query strings ---------------------------------------------------------------------------

// The decoded key/value pairs of a query string, in order. Reads are per declared key: a key
// given twice is refused ("duplicate field `limit`"), keys nobody asks for are ignored.
class QueryFields {
public:
    // Decodes the request's query (none: no pairs). A value that is not UTF-8 is refused when
    // its key is read; keys nobody asks for are ignored whatever they hold.
    static std::expected<QueryFields, Response> of(const Request& request);
    static std::expected<QueryFields, std::string> parse(std::string_view raw_query);

    std::expected<std::optional<std::string>, std::string> text(std::string_view key) const;
    // Decimal with an optional leading "+" or "-" and nothing else.
    std::expected<std::optional<std::int64_t>, std::string> i64(std::string_view key) const;

    const std::vector<std::pair<std::string, std::string>>& pairs() const { return pairs_; }

private:
    std::expected<const std::string*, std::string> single(std::string_view key) const;
    std::vector<std::pair<std::string, std::string>> pairs_;
};

// 400 "Failed to deserialize query string: <reason>".
Response query_rejection(std::string_view reason);

// Reads a query into a type: `read` takes the fields and gives the value or a reason.
//   auto query = http::read_query(request, [](const http::QueryFields& q)
//                                  -> std::expected<MoviesQuery, std::string> { … });
template <class Read>
auto read_query(const Request& request, Read read)
    -> std::expected<typename std::invoke_result_t<Read&, const QueryFields&>::value_type,
                     Response> {
    auto fields = QueryFields::of(request);
    if (!fields) {
        return std::unexpected(std::move(fields.error()));
    }
    auto value = read(*fields);
    if (!value) {
        return std::unexpected(query_rejection(value.error()));
    }
    return std::move(*value);
}

// --- JSON bodies -----------------------------------------------------------------------------

// True for "application/json" and every "application/…+json", parameters allowed, letter case
// ignored in type and subtype.
bool is_json_content_type(std::string_view value);

// The body as strict JSON (duplicate keys refused), after the content type and size checks.
std::expected<util::Json, Response> json_body(const Request& request);

// 422 "Failed to deserialize the JSON body into the target type: <reason>".
Response json_shape_rejection(std::string_view reason);

// Reads a JSON body into a type: `read` takes the parsed value and gives the value or a reason.
//   auto body = http::read_json(request, [](const util::Json& j)
//                                -> std::expected<ProgressBody, std::string> { … });
template <class Read>
auto read_json(const Request& request, Read read)
    -> std::expected<typename std::invoke_result_t<Read&, const util::Json&>::value_type,
                     Response> {
    auto json = json_body(request);
    if (!json) {
        return std::unexpected(std::move(json.error()));
    }
    auto value = read(*json);
    if (!value) {
        return std::unexpected(json_shape_rejection(value.error()));
    }
    return std::move(*value);
}

// Reads a JSON body into a record declared by its fields (see util/fields.hpp).
template <class Record, class... T>
std::expected<Record, Response> read_json(const Request& request,
                                          const util::Fields<Record, T...>& fields) {
    return read_json(request, [&fields](const util::Json& json) {
        return util::read_json_record(json, fields);
    });
}

} // namespace movanith::http
