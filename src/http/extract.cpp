/*
 * Turns the raw captures, query and body of a request into checked values, or into a ready error
 * reply carried as the unexpected side of the result. Path readers share one helper that looks up,
 * decodes and checks a capture. A query is split and decoded once into owned pairs, and `text` and
 * `i64` then use one lookup that applies the duplicate and UTF-8 checks at read time. A JSON body
 * is parsed only after its content type and reading state pass, so a body still on the wire must
 * first be read with `read_body`.
 */
#include "http/extract.hpp"

#include "util/numbers.hpp"
#include "util/text.hpp"

namespace movanith::http {

namespace {

// Gives 0 to 15, or -1 for any other character, so that `decode` can test both digits before it
// combines them.
int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Makes one pass and never looks at its own output again, so "%2541" becomes "%41" and not "A".
// The output is never longer than the input, so the reserved size is enough.
std::string decode(std::string_view text, bool plus_is_blank) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // Both digits must lie inside the text: for "%41" at index 0, 0 + 2 < 3 holds, while a
        // trailing "%4" fails the test and is copied as it stands.
        if (c == '%' && i + 2 < text.size()) {
            int high = hex_value(text[i + 1]);
            int low = hex_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                // "%4a" gives 4 * 16 + 10 = 74, the letter "J". Pushing the byte here bypasses the
                // plus rule below, so "%2B" stays a plus in form data too.
                out.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        out.push_back(plus_is_blank && c == '+' ? ' ' : c);
    }
    return out;
}

bool is_token_char(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return true;
    }
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view text) {
    // The loop alone would accept an empty text; this test is what refuses "application/" and
    // "/json".
    if (text.empty()) {
        return false;
    }
    for (char c : text) {
        if (!is_token_char(c)) {
            return false;
        }
    }
    return true;
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

Response invalid_url(std::string_view reason) {
    return text_response(400, "Invalid URL: " + std::string(reason));
}

std::expected<std::string, Response> decoded_param(const Request& request, std::string_view name) {
    const std::string* raw = request.param(name);
    // The name comes from the calling code and not from the client, so a missing capture is
    // answered with 500 rather than 400.
    if (raw == nullptr) {
        return std::unexpected(text_response(500, "No paths parameters found for matched route"));
    }
    std::string value = percent_decode(*raw);
    // The check has to follow the decoding: "%FF" is plain ASCII until its escape becomes the byte
    // 0xFF.
    if (!util::is_valid_utf8(value)) {
        return std::unexpected(invalid_url("Invalid UTF-8 in `" + std::string(name) + "`"));
    }
    return value;
}

} // namespace

std::string percent_decode(std::string_view text) {
    return decode(text, false);
}

std::string form_decode(std::string_view text) {
    return decode(text, true);
}

std::expected<std::string, Response> path_text(const Request& request, std::string_view name) {
    return decoded_param(request, name);
}

std::expected<std::int64_t, Response> path_i64(const Request& request, std::string_view name) {
    auto text = decoded_param(request, name);
    if (!text) {
        return std::unexpected(std::move(text.error()));
    }
    auto value = util::parse_i64(*text);
    if (!value) {
        return std::unexpected(invalid_url("Cannot parse `" + std::string(name) + "` with value `" +
                                           *text + "` to a `i64`"));
    }
    return *value;
}

std::expected<QueryFields, std::string> QueryFields::parse(std::string_view raw_query) {
    QueryFields fields;
    while (!raw_query.empty()) {
        auto amp = raw_query.find('&');
        std::string_view piece = raw_query.substr(0, amp);
        // Steps past the separator before the piece is examined, so that the `continue` for an
        // empty piece, as in "a=1&&b=2", still advances. With no "&" left the rest becomes empty
        // and ends the loop.
        raw_query = amp == std::string_view::npos ? std::string_view{} : raw_query.substr(amp + 1);
        if (piece.empty()) {
            continue;
        }
        // Splits at the first "=" and before decoding, so "a=b=c" gives "b=c" for "a", and an
        // escaped "%3D" stays part of its key or value. Without "=" the whole piece is the key and
        // its value is empty.
        auto eq = piece.find('=');
        std::string key = form_decode(piece.substr(0, eq));
        std::string value =
            eq == std::string_view::npos ? std::string{} : form_decode(piece.substr(eq + 1));
        // Checked as UTF-8 only when read: keys nobody asks for are ignored whatever they hold.
        fields.pairs_.emplace_back(std::move(key), std::move(value));
    }
    return fields;
}

std::expected<QueryFields, Response> QueryFields::of(const Request& request) {
    auto fields = parse(request.query.value_or(std::string{}));
    if (!fields) {
        return std::unexpected(query_rejection(fields.error()));
    }
    return std::move(*fields);
}

// Scans past the first match, since a repeat can only be seen that way; equal values are refused
// too. Keys compare after decoding, so "%6Cimit=1&limit=2" is a duplicate of "limit". A null
// pointer in a successful result means the key is absent; any other points into `pairs_` and must
// not outlive it.
std::expected<const std::string*, std::string> QueryFields::single(std::string_view key) const {
    const std::string* found = nullptr;
    for (const auto& [name, value] : pairs_) {
        if (name != key) {
            continue;
        }
        if (found != nullptr) {
            return std::unexpected("duplicate field `" + std::string(key) + "`");
        }
        found = &value;
    }
    if (found != nullptr && !util::is_valid_utf8(*found)) {
        return std::unexpected(std::string("invalid UTF-8 in query string"));
    }
    return found;
}

std::expected<std::optional<std::string>, std::string>
QueryFields::text(std::string_view key) const {
    auto value = single(key);
    if (!value) {
        return std::unexpected(value.error());
    }
    if (*value == nullptr) {
        return std::optional<std::string>{};
    }
    return std::optional<std::string>{**value};
}

std::expected<std::optional<std::int64_t>, std::string>
QueryFields::i64(std::string_view key) const {
    auto value = single(key);
    if (!value) {
        return std::unexpected(value.error());
    }
    // An absent key is a success without a number, whereas "limit=" goes on to the parser as an
    // empty text.
    if (*value == nullptr) {
        return std::optional<std::int64_t>{};
    }
    auto number = util::parse_i64(**value);
    if (!number) {
        return std::unexpected(std::string(util::int_parse_error_text(number.error())));
    }
    return std::optional<std::int64_t>{*number};
}

Response query_rejection(std::string_view reason) {
    return text_response(400, "Failed to deserialize query string: " + std::string(reason));
}

bool is_json_content_type(std::string_view value) {
    // Parameters are cut off first. The trim then drops the blank left by "application/json ;
    // charset=utf-8", which would otherwise fail the token check on the subtype.
    std::string_view media = util::trim(value.substr(0, value.find(';')), util::Blanks::SpaceTab);
    auto slash = media.find('/');
    if (slash == std::string_view::npos) {
        return false;
    }
    std::string_view type = media.substr(0, slash);
    std::string_view subtype = media.substr(slash + 1);
    if (!is_token(type) || !is_token(subtype)) {
        return false;
    }
    std::string sub = lower(subtype);
    // The length test asks for something before the suffix: "+json" alone has exactly 5 characters
    // and is refused, while "a+json" passes.
    return lower(type) == "application" &&
           (sub == "json" || (sub.size() > 5 && sub.ends_with("+json")));
}

std::expected<util::Json, Response> json_body(const Request& request) {
    const std::string* content_type = request.headers.find("Content-Type");
    // The content type is judged first, so a request of the wrong type gets 415 even when its body
    // is also too large or unreadable.
    if (content_type == nullptr || !is_json_content_type(*content_type)) {
        return std::unexpected(
            text_response(415, "Expected request with `Content-Type: application/json`"));
    }
    if (request.unread_body) {
        // The route did not read_body() first: a fault of ours, not of the client.
        return std::unexpected(text_response(500, "internal error"));
    }
    // A complete body is measured as well: 2 * 1024 * 1024 = 2097152 bytes pass, one more is
    // refused.
    if (request.body_state == BodyState::TooLarge || request.body.size() > json_body_limit) {
        return std::unexpected(
            text_response(413, "Failed to buffer the request body: length limit exceeded"));
    }
    if (request.body_state == BodyState::Unreadable) {
        return std::unexpected(
            text_response(400, "Failed to buffer the request body: " + request.body_error));
    }
    auto json = util::parse_json_strict(request.body);
    if (!json) {
        // Error kinds other than syntax fall through to the 422 reply, the same one `read_json`
        // gives when its reader refuses the parsed value.
        if (json.error().kind == util::JsonReadErrorKind::Syntax) {
            return std::unexpected(text_response(400, "Failed to parse the request body as JSON: " +
                                                          json.error().message));
        }
        return std::unexpected(json_shape_rejection(json.error().message));
    }
    return std::move(*json);
}

Response json_shape_rejection(std::string_view reason) {
    return text_response(422, "Failed to deserialize the JSON body into the target type: " +
                                  std::string(reason));
}

} // namespace movanith::http
