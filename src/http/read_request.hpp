#pragma once

// Reading one request off a served connection. Internal to src/http.

#include "http/connection.hpp"
#include "http/message.hpp"
#include "http/server.hpp"

#include <boost/beast/core/flat_buffer.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <string_view>

namespace movanith::http::detail {

// Waits, at most `limit`, for the first bytes of the next request unless `buffer` already holds
// some (nothing is taken into it before bytes arrive, so a connection that let go of its empty
// buffer holds none while it waits); false when the client closed, the connection broke or the
// time ran out.
asio::awaitable<bool> wait_for_request(tcp::socket& socket, boost::beast::flat_buffer& buffer,
                                       Deadline& deadline, std::chrono::milliseconds limit);

// The parser of one request, kept while its body may still be on the wire.
struct BodyReading;

struct IncomingRequest {
    Request request;
    std::shared_ptr<BodyReading> reading;
};

// Why no request could be read: the status line of the server's own reply ("400 Bad Request"),
// or empty when the connection just ends (the client left, the server is stopping).
struct Refusal {
    std::string_view status_line;
};

// Reads the header within the header time-out `deadline` runs, and no byte of the body: a body
// is read only when a route that takes one calls read_body() on the request, after the checks
// in front of it (until then nothing of it is held, and no "100 Continue" is sent). Only a header
// that cannot be read is refused. Once the header is in, `control` turns Busy: from then on the
// connection holds a request and is not evicted (one evicted meanwhile just ends).
asio::awaitable<std::expected<IncomingRequest, Refusal>>
read_request(tcp::socket& socket, boost::beast::flat_buffer& buffer, Deadline& deadline,
             const ServerOptions& options, ConnectionControl& control);

// How the connection goes on once the request is answered.
struct RequestEnd {
    // The client keeps the connection and nothing of this request is left unread.
    bool keep_alive = false;
    // Part of the body is still on the wire (nobody read it, or it was refused): the connection
    // closes after the reply, gently.
    bool unread_body = false;
};
RequestEnd request_end(const IncomingRequest& incoming);

} // namespace movanith::http::detail
