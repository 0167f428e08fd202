/*
 * Implements the plain parts of the request and response types: header lookup, response builders,
 * syntax checks for header fields and the body read on demand. Header operations scan one ordered
 * list and share one ASCII comparison, so repeated fields stay side by side until `set` or
 * `remove` drops them. `find` and `find_all` hand out pointers or views into the stored fields,
 * which a later change to those headers can invalidate.
 */
#include "http/message.hpp"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <utility>

namespace movanith::http {

std::string_view method_name(Method method) {
    switch (method) {
    case Method::Get:
        return "GET";
    case Method::Head:
        return "HEAD";
    case Method::Post:
        return "POST";
    case Method::Put:
        return "PUT";
    case Method::Delete:
        return "DELETE";
    case Method::Options:
        return "OPTIONS";
    case Method::Patch:
        return "PATCH";
    case Method::Connect:
        return "CONNECT";
    case Method::Trace:
        return "TRACE";
    case Method::Other:
        // Leaves the switch for the shared return below, which also covers a value outside the
        // enumerators.
        break;
    }
    return "OTHER";
}

namespace {

char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

} // namespace

bool ascii_iequals(std::string_view a, std::string_view b) {
    // The size test also keeps the index within `b` in the loop. Only A to Z are folded, so
    // non-ASCII bytes must match exactly.
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) {
            return false;
        }
    }
    return true;
}

void Headers::add(std::string name, std::string value) {
    fields_.push_back(HeaderField{std::move(name), std::move(value)});
}

void Headers::set(std::string_view name, std::string value) {
    // Removing first collapses several fields of the name into one, which then stands at the end
    // of the list even when the old one came earlier.
    remove(name);
    fields_.push_back(HeaderField{std::string(name), std::move(value)});
}

void Headers::remove(std::string_view name) {
    std::erase_if(fields_, [name](const HeaderField& f) { return ascii_iequals(f.name, name); });
}

const std::string* Headers::find(std::string_view name) const {
    for (const auto& field : fields_) {
        if (ascii_iequals(field.name, name)) {
            return &field.value;
        }
    }
    return nullptr;
}

// Values come in stored order; a name that is not there gives an empty vector.
std::vector<std::string_view> Headers::find_all(std::string_view name) const {
    std::vector<std::string_view> values;
    for (const auto& field : fields_) {
        if (ascii_iequals(field.name, name)) {
            values.emplace_back(field.value);
        }
    }
    return values;
}

const std::string* Request::param(std::string_view name) const {
    for (const auto& [key, value] : params) {
        // Unlike header names, capture names must match in letter case too, and the first match
        // wins.
        if (key == name) {
            return &value;
        }
    }
    return nullptr;
}

Response empty_response(unsigned status) {
    Response response;
    response.status = status;
    return response;
}

namespace {

Response typed_response(unsigned status, std::string_view content_type, std::string body) {
    Response response;
    response.status = status;
    response.headers.add("Content-Type", std::string(content_type));
    response.body = std::move(body);
    return response;
}

} // namespace

Response text_response(unsigned status, std::string body) {
    return typed_response(status, text_plain_utf8, std::move(body));
}

Response json_response(unsigned status, std::string json) {
    return typed_response(status, application_json, std::move(json));
}

// Only these three bytes are refused, so an empty value, tabs and non-ASCII bytes pass.
bool valid_field_value(std::string_view value) {
    for (char c : value) {
        if (c == '\r' || c == '\n' || c == '\0') {
            return false;
        }
    }
    return true;
}

bool valid_field_name(std::string_view name) {
    // The loop would accept an empty name, as it has no character to refuse.
    if (name.empty()) {
        return false;
    }
    for (char c : name) {
        bool token = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
        if (!token) {
            return false;
        }
    }
    return true;
}

boost::asio::awaitable<void> read_body(Request& request) {
    // An empty function means that no body is waiting or that it was already taken, so a repeated
    // call leaves `body` and `body_state` alone.
    if (!request.unread_body) {
        co_return;
    }
    // Moving the function into this coroutine's frame keeps its captures alive until the reading
    // ends.
    auto read = std::move(request.unread_body);
    // A moved-from std::function is left in an unspecified state, so the member is cleared by
    // hand; `json_body` takes a set member for a body not yet read and answers 500.
    request.unread_body = nullptr;
    // Named, not a temporary: g++ 12 destroys temporaries of a co_await expression twice.
    auto reading = read(request);
    co_await std::move(reading);
}

} // namespace movanith::http
