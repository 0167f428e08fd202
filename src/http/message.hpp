#pragma once

#include "platform/unique_fd.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

// The request and response types that route code sees. They hold plain values only, so that no
// route includes Beast; the server (read_request.cpp, write_reply.cpp) translates to and from
// the wire.
namespace movanith::http {

enum class Method { Get, Head, Post, Put, Delete, Options, Patch, Connect, Trace, Other };

// "GET", "HEAD", …; "OTHER" for Method::Other (the request keeps the text it was sent with).
std::string_view method_name(Method method);

bool ascii_iequals(std::string_view a, std::string_view b);

// A header field name is a token; a value holds no CR, LF or NUL (it could split the header).
bool valid_field_name(std::string_view name);
bool valid_field_value(std::string_view value);

struct HeaderField {
    std::string name;
    std::string value;
};

// Header fields in the order they came or were added; names compare without regard to ASCII
// letter case, values are kept byte for byte.
class Headers {
public:
    void add(std::string name, std::string value);
    // Replaces every field of that name by one field (added at the end when there was none).
    void set(std::string_view name, std::string value);
    void remove(std::string_view name);

    // The first field of that name, or null.
    const std::string* find(std::string_view name) const;
    std::vector<std::string_view> find_all(std::string_view name) const;
    bool contains(std::string_view name) const { return find(name) != nullptr; }

    const std::vector<HeaderField>& fields() const { return fields_; }
    bool empty() const { return fields_.empty(); }

private:
    std::vector<HeaderField> fields_;
};

// How much of the request body the server could read. The server reads at most the body limit
// (2 MiB) into memory, and only for a route that asks for it (read_body); what a route does with
// a missing body is the route's choice.
enum class BodyState {
    Complete,   // `body` holds the whole body (possibly empty)
    TooLarge,   // the body is longer than the limit; `body` is empty
    Unreadable, // the body could not be read (broken chunking, time-out); see `body_error`
};

struct Request {
    Method method = Method::Get;
    std::string method_text;          // as sent, e.g. "GET"
    unsigned version = 11;            // 10 or 11
    std::string target;               // the request target as sent
    std::string path;                 // its path, still percent-encoded, always beginning with "/"
    std::optional<std::string> query; // the raw text after "?", present (maybe empty) when sent
    Headers headers;
    std::string body;
    BodyState body_state = BodyState::Complete;
    std::string body_error;
    // Set by a check in front of the routes once the client proved its right to the route (a
    // capability): a reply to it that the client is slow to read is never closed to make room at
    // the connection cap, while one nobody vouched for may be.
    bool vouched = false;
    // Set by the server while the body is still on the wire; read_body() calls it once.
    std::function<boost::asio::awaitable<void>(Request&)> unread_body;

    // Filled by the router: the captures of the matched pattern, still percent-encoded, by name.
    std::vector<std::pair<std::string, std::string>> params;

    // The raw capture of that name, or null.
    const std::string* param(std::string_view name) const;
};

// Sends the bytes [offset, offset + length) of an open file. The server writes Content-Length
// itself (the length); every other header (Content-Range, Accept-Ranges…) is the route's. The
// bytes go out by sendfile(2) without passing through user space; a file shorter than
// offset + length ends the connection after what could be sent.
struct FileRange {
    std::shared_ptr<const platform::UniqueFd> file;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

// Where a streaming body writes. Each write is sent at once (one chunk of the chunked encoding);
// it answers false once the client is gone, and the producer should then return.
class StreamSink {
public:
    virtual ~StreamSink() = default;
    virtual boost::asio::awaitable<bool> write(std::string_view bytes) = 0;
};

// A body produced while it is sent (server-sent events). The server runs it on the connection's
// strand and cancels it when the client closes the connection or the server shuts down; its waits
// then complete with operation_aborted. No idle time-out applies while it runs, and the
// connection closes when it returns.
using StreamProducer = std::move_only_function<boost::asio::awaitable<void>(StreamSink&)>;

struct StreamingBody {
    StreamProducer produce;
};

// Bytes that outlive every response sent with them (the embedded page files): they go out as
// they are, never copied into the response.
struct StaticBytes {
    std::string_view bytes;
};

using Body = std::variant<std::string, FileRange, StreamingBody, StaticBytes>;

// A response as the route builds it. The server adds Content-Length (text and file bodies),
// Transfer-Encoding (streams over HTTP/1.1), Connection and Date, and leaves out the body of HEAD
// replies and of 1xx, 204 and 304 replies.
struct Response {
    unsigned status = 200;
    Headers headers;
    Body body;
};

inline constexpr std::string_view text_plain_utf8 = "text/plain; charset=utf-8";
inline constexpr std::string_view application_json = "application/json";

// A status with an empty body and no headers.
Response empty_response(unsigned status);
// A plain-text body ("text/plain; charset=utf-8").
Response text_response(unsigned status, std::string body);
// A JSON body ("application/json"); `json` is the finished text.
Response json_response(unsigned status, std::string json);

// A request handler. The request lives until the returned awaitable completes.
using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;

// Reads a body still on the wire into `body` and `body_state`; "100 Continue" goes out first when
// the client waits for it. A route that takes a body calls it before it reads the body, so that
// the checks in front of the route have run: a body nobody reads is never held (the connection
// closes after the reply). It may be called from any executor (a handler on the blocking pool).
boost::asio::awaitable<void> read_body(Request& request);

} // namespace movanith::http
