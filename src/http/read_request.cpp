#include "http/read_request.hpp"

#include "http/target.hpp"

#include <boost/beast/http.hpp>

#include <string>
#include <utility>

namespace movanith::http::detail {

namespace bhttp = boost::beast::http;

namespace {

Method method_of(bhttp::verb verb) {
    switch (verb) {
    case bhttp::verb::get:
        return Method::Get;
    case bhttp::verb::head:
        return Method::Head;
    case bhttp::verb::post:
        return Method::Post;
    case bhttp::verb::put:
        return Method::Put;
    case bhttp::verb::delete_:
        return Method::Delete;
    case bhttp::verb::options:
        return Method::Options;
    case bhttp::verb::patch:
        return Method::Patch;
    case bhttp::verb::connect:
        return Method::Connect;
    case bhttp::verb::trace:
        return Method::Trace;
    default:
        return Method::Other;
    }
}

Request make_request(const bhttp::request<bhttp::string_body>& message) {
    Request request;
    request.method = method_of(message.method());
    request.method_text = std::string(message.method_string());
    request.version = message.version();
    request.target = std::string(message.target());
    for (const auto& field : message) {
        request.headers.add(std::string(field.name_string()), std::string(field.value()));
    }
    return request;
}

using Parser = bhttp::request_parser<bhttp::string_body>;

// What a failed header read answers, if anything.
std::string_view refusal_status(const boost::system::error_code& ec, bool expired) {
    if (expired) {
        return "408 Request Timeout";
    }
    if (ec == bhttp::error::header_limit) {
        return "431 Request Header Fields Too Large";
    }
    if (ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
        ec == asio::error::connection_reset || ec == asio::error::operation_aborted) {
        return {};
    }
    return "400 Bad Request";
}

// At most the limit is read; a longer body is not read at all.
asio::awaitable<void> read_body(tcp::socket& socket, boost::beast::flat_buffer& buffer,
                                Deadline& deadline, const ServerOptions& options, Parser& parser,
                                IncomingRequest& incoming) {
    Request& request = incoming.request;
    auto length = parser.content_length();
    if (length && *length > options.body_limit) {
        request.body_state = BodyState::TooLarge;
        incoming.close_after = true;
        co_return;
    }
    const std::string* expect = request.headers.find("Expect");
    if (expect != nullptr && ascii_iequals(*expect, "100-continue") && request.version == 11) {
        co_await write_raw(socket, "HTTP/1.1 100 Continue\r\n\r\n");
    }
    parser.body_limit(options.body_limit);
    deadline.arm(options.body_timeout);
    auto [ec, n] = co_await bhttp::async_read(socket, buffer, parser, use_tuple);
    bool expired = deadline.expired();
    deadline.disarm();
    if (ec == bhttp::error::body_limit) {
        request.body_state = BodyState::TooLarge;
        incoming.close_after = true;
    } else if (ec) {
        request.body_state = BodyState::Unreadable;
        request.body_error = expired ? std::string("request body timed out") : ec.message();
        incoming.close_after = true;
    } else {
        request.body = std::move(parser.get().body());
    }
}

} // namespace

asio::awaitable<bool> wait_for_request(tcp::socket& socket, boost::beast::flat_buffer& buffer,
                                       Deadline& deadline, std::chrono::milliseconds limit) {
    deadline.arm(limit);
    if (buffer.size() > 0) {
        co_return true;
    }
    auto [ec, n] = co_await socket.async_read_some(buffer.prepare(4096), use_tuple);
    if (ec) {
        co_return false;
    }
    buffer.commit(n);
    co_return true;
}

asio::awaitable<std::expected<IncomingRequest, Refusal>>
read_request(tcp::socket& socket, boost::beast::flat_buffer& buffer, Deadline& deadline,
             const ServerOptions& options, ConnectionControl& control) {
    Parser parser;
    parser.header_limit(static_cast<std::uint32_t>(options.max_header_bytes));
    // No body limit while the header is read (Beast would refuse a long Content-Length there);
    // read_body applies it.
    parser.body_limit(boost::none);
    auto [ec, n] = co_await bhttp::async_read_header(socket, buffer, parser, use_tuple);
    if (ec) {
        co_return std::unexpected(Refusal{refusal_status(ec, deadline.expired())});
    }
    deadline.disarm();
    if (!control.enter(Phase::Busy)) {
        co_return std::unexpected(Refusal{});
    }

    IncomingRequest incoming;
    incoming.request = make_request(parser.get());
    auto target = split_target(incoming.request.target);
    if (!target) {
        co_return std::unexpected(Refusal{"400 Bad Request"});
    }
    incoming.request.path = std::move(target->path);
    incoming.request.query = std::move(target->query);
    if (!parser.is_done()) {
        co_await read_body(socket, buffer, deadline, options, parser, incoming);
    }
    incoming.keep_alive = parser.get().keep_alive() && !incoming.close_after;
    co_return incoming;
}

} // namespace movanith::http::detail
