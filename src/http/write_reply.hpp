#pragma once

// Writing one reply on a served connection, one function per kind of body. Internal to src/http.

#include "http/connection.hpp"
#include "http/message.hpp"

#include <boost/asio/thread_pool.hpp>

#include <string>

namespace movanith::http::detail {

// How the request frames its reply.
struct ReplyFraming {
    unsigned version = 11; // 10 or 11
    bool head = false;     // a HEAD request: the header alone
    bool keep_alive = false;
};

// Whether every header field the route set can go on the wire (a token name, a value without
// line breaks or NUL).
bool valid_reply_headers(const Headers& headers);

// Each answers false when the connection must end at once: a write failed, the body could not be
// sent whole, or the body ran until the connection's end (a stream).
// `bytes` (the response's own text or static bytes) stay valid until the write completes.
asio::awaitable<bool> write_text_reply(tcp::socket& socket, const Response& response,
                                       std::string_view bytes, const ReplyFraming& framing);
// The disk is read on `file_pool` when given, else on the calling io thread.
asio::awaitable<bool> write_file_reply(tcp::socket& socket, const Response& response,
                                       const FileRange& file, const ReplyFraming& framing,
                                       asio::thread_pool* file_pool);
// The stream runs until it returns, the client closes or `control` stops. The response's headers
// are dropped once sent.
asio::awaitable<bool> write_stream_reply(tcp::socket& socket, ConnectionControl& control,
                                         Response& response, StreamingBody& stream,
                                         const ReplyFraming& framing);

} // namespace movanith::http::detail
