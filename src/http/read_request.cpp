#include "http/read_request.hpp"

#include "http/target.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/beast/http.hpp>
#include <sys/ioctl.h>

#include <algorithm>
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

// A string body that grows as bytes arrive. Beast's string body reserves the announced
// Content-Length as soon as the body begins: any client could make the server set aside the whole
// limit by announcing it and then sending nothing.
struct GrowingBody {
    using value_type = std::string;

    static std::uint64_t size(const value_type& body) { return body.size(); }

    class reader {
    public:
        template <bool isRequest, class Fields>
        reader(bhttp::header<isRequest, Fields>&, value_type& body) : body_(body) {}

        void init(const boost::optional<std::uint64_t>&, boost::system::error_code& ec) { ec = {}; }

        template <class ConstBufferSequence>
        std::size_t put(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
            std::size_t taken = 0;
            for (auto it = asio::buffer_sequence_begin(buffers);
                 it != asio::buffer_sequence_end(buffers); ++it) {
                asio::const_buffer piece(*it);
                body_.append(static_cast<const char*>(piece.data()), piece.size());
                taken += piece.size();
            }
            ec = {};
            return taken;
        }

        void finish(boost::system::error_code& ec) { ec = {}; }

    private:
        value_type& body_;
    };
};

using Parser = bhttp::request_parser<GrowingBody>;

Request make_request(const bhttp::request<GrowingBody>& message) {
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

// What a failed header read answers, if anything.
std::string_view refusal_status(const boost::system::error_code& ec, bool expired) {
    if (expired) {
        return "408 Request Timeout";
    }
    if (ec == bhttp::error::header_limit) {
        return "431 Request Header Fields Too Large";
    }
    if (ec == asio::error::no_buffer_space) {
        return "503 Service Unavailable";
    }
    if (ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
        ec == asio::error::connection_reset || ec == asio::error::operation_aborted) {
        return {};
    }
    return "400 Bad Request";
}

} // namespace

struct BodyReading {
    BodyReading(tcp::socket& socket, boost::beast::flat_buffer& buffer, Deadline& deadline,
                const ServerOptions& options)
        : socket(socket), buffer(buffer), deadline(deadline), options(options) {}

    tcp::socket& socket;
    boost::beast::flat_buffer& buffer;
    Deadline& deadline;
    const ServerOptions& options;
    Parser parser;
};

namespace {

// At most the limit is read; a longer body is not read at all.
asio::awaitable<void> read_body_of(std::shared_ptr<BodyReading> reading, Request& request) {
    Parser& parser = reading->parser;
    const ServerOptions& options = reading->options;
    if (parser.is_done()) {
        co_return;
    }
    auto length = parser.content_length();
    if (length && *length > options.body_limit) {
        request.body_state = BodyState::TooLarge;
        co_return;
    }
    const std::string* expect = request.headers.find("Expect");
    if (expect != nullptr && ascii_iequals(*expect, "100-continue") && request.version == 11) {
        co_await write_raw(reading->socket, "HTTP/1.1 100 Continue\r\n\r\n");
    }
    parser.body_limit(options.body_limit);
    reading->deadline.arm(options.body_timeout);
    auto [ec, n] = co_await bhttp::async_read(reading->socket, reading->buffer, parser, use_tuple);
    bool expired = reading->deadline.expired();
    reading->deadline.disarm();
    if (ec == bhttp::error::body_limit) {
        request.body_state = BodyState::TooLarge;
    } else if (ec) {
        request.body_state = BodyState::Unreadable;
        request.body_error = expired ? std::string("request body timed out") : ec.message();
    } else {
        request.body = std::move(parser.get().body());
    }
}

// The socket, its buffer and deadline belong to the connection's strand, whichever executor the
// route runs on.
asio::awaitable<void> read_body_on_connection(std::shared_ptr<BodyReading> reading,
                                              Request& request) {
    auto executor = reading->socket.get_executor();
    auto read = read_body_of(std::move(reading), request);
    auto running = asio::co_spawn(executor, std::move(read), asio::use_awaitable);
    co_await std::move(running);
}

// What a head is read in: the first read takes up to this; a head that does not fit grows its
// buffer by what has arrived, so that a half-sent head holds about what it sent.
constexpr std::size_t head_piece = 2048;

// How much the next read of a head takes into a buffer holding `held` bytes: what waits in the
// socket, at least a piece, and at most a piece beyond the header limit.
std::size_t head_read_size(tcp::socket& socket, std::size_t held, std::size_t limit) {
    int waiting = 0;
    if (::ioctl(socket.native_handle(), FIONREAD, &waiting) != 0 || waiting < 0) {
        waiting = 0;
    }
    const std::size_t wanted = std::max(head_piece, static_cast<std::size_t>(waiting));
    return std::min(wanted, std::max(held, limit) + head_piece - held);
}

// The capacity the next read of a head needs: a full buffer gets room for what waits in the
// socket (a flat buffer would double).
std::size_t head_capacity(const boost::beast::flat_buffer& buffer, tcp::socket& socket,
                          std::size_t limit) {
    if (buffer.capacity() > buffer.size()) {
        return buffer.capacity();
    }
    return buffer.size() + head_read_size(socket, buffer.size(), limit);
}

void make_head_room(boost::beast::flat_buffer& buffer, std::size_t capacity) {
    if (buffer.capacity() >= capacity) {
        return;
    }
    boost::beast::flat_buffer larger;
    larger.reserve(capacity);
    const std::size_t size = buffer.size();
    asio::buffer_copy(larger.prepare(size), buffer.data());
    larger.commit(size);
    buffer = std::move(larger);
}

// Counts the buffer against the server's budget for half-read heads while the head is read, and
// gives it back when the reading ends however it ends.
class HeldHead {
public:
    explicit HeldHead(ConnectionControl& control) : control_(control) {}
    ~HeldHead() { control_.hold_head_bytes(0); }
    HeldHead(const HeldHead&) = delete;
    HeldHead& operator=(const HeldHead&) = delete;

private:
    ConnectionControl& control_;
};

// Reads until `parser` has the whole header, as Beast's header read does, a piece at a time.
asio::awaitable<boost::system::error_code> read_header(tcp::socket& socket,
                                                       boost::beast::flat_buffer& buffer,
                                                       Parser& parser, std::size_t limit,
                                                       ConnectionControl& control) {
    HeldHead held(control);
    for (;;) {
        if (buffer.size() > 0) {
            boost::system::error_code ec;
            buffer.consume(parser.put(buffer.data(), ec));
            if (!ec && parser.is_header_done()) {
                co_return ec;
            }
            if (ec && ec != bhttp::error::need_more) {
                co_return ec;
            }
        }
        const std::size_t capacity = head_capacity(buffer, socket, limit);
        if (!control.hold_head_bytes(capacity)) {
            co_return asio::error::no_buffer_space; // the heads still arriving hold the budget
        }
        make_head_room(buffer, capacity);
        auto [ec, n] = co_await socket.async_read_some(
            buffer.prepare(buffer.capacity() - buffer.size()), use_tuple);
        if (ec == asio::error::eof) {
            if (!parser.got_some()) {
                co_return bhttp::error::end_of_stream;
            }
            boost::system::error_code end;
            parser.put_eof(end);
            co_return end ? end : boost::system::error_code(bhttp::error::partial_message);
        }
        if (ec) {
            co_return ec;
        }
        buffer.commit(n);
    }
}

} // namespace

asio::awaitable<bool> wait_for_request(tcp::socket& socket, boost::beast::flat_buffer& buffer,
                                       Deadline& deadline, std::chrono::milliseconds limit) {
    deadline.arm(limit);
    if (buffer.size() > 0) {
        co_return true;
    }
    auto [waited] = co_await socket.async_wait(tcp::socket::wait_read, use_tuple);
    if (waited) {
        co_return false;
    }
    // A piece at first: what a head holds beyond it is counted against the budget.
    auto [ec, n] = co_await socket.async_read_some(buffer.prepare(head_piece), use_tuple);
    if (ec) {
        co_return false;
    }
    buffer.commit(n);
    co_return true;
}

asio::awaitable<std::expected<IncomingRequest, Refusal>>
read_request(tcp::socket& socket, boost::beast::flat_buffer& buffer, Deadline& deadline,
             const ServerOptions& options, ConnectionControl& control) {
    auto reading = std::make_shared<BodyReading>(socket, buffer, deadline, options);
    Parser& parser = reading->parser;
    parser.header_limit(static_cast<std::uint32_t>(options.max_header_bytes));
    // No body limit while the header is read (Beast would refuse a long Content-Length there);
    // the body's reader applies it.
    parser.body_limit(boost::none);
    auto ec = co_await read_header(socket, buffer, parser, options.max_header_bytes, control);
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
    if (!target || !framing_acceptable(incoming.request.headers)) {
        co_return std::unexpected(Refusal{"400 Bad Request"});
    }
    if (target->authority) {
        // The target names the host and any Host field is ignored, so the checks on the Host
        // see the name the request is really for.
        incoming.request.headers.set("Host", std::move(*target->authority));
    }
    incoming.request.path = std::move(target->path);
    incoming.request.query = std::move(target->query);
    if (!parser.is_done()) {
        incoming.request.unread_body = [reading](Request& request) {
            return read_body_on_connection(reading, request);
        };
    }
    incoming.reading = std::move(reading);
    co_return incoming;
}

RequestEnd request_end(const IncomingRequest& incoming) {
    const Parser& parser = incoming.reading->parser;
    RequestEnd end;
    end.unread_body = !parser.is_done();
    end.keep_alive = parser.get().keep_alive() && !end.unread_body;
    return end;
}

} // namespace movanith::http::detail
