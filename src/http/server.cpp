#include "http/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

namespace movanith::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t sendfile_chunk_bytes = 1024 * 1024;
constexpr std::size_t read_chunk_bytes = 256 * 1024;
// Bytes sent without waiting for the socket before other connections on the thread get a turn.
constexpr std::uint64_t yield_after_bytes = 16 * 1024 * 1024;

std::string errno_text(std::string_view what, int error) {
    return std::string(what) + ": " + std::strerror(error);
}

std::string two_digits(int value) {
    return {static_cast<char>('0' + value / 10), static_cast<char>('0' + value % 10)};
}

// IMF-fixdate, independent of the C locale.
std::string http_date_now() {
    static constexpr std::array<std::string_view, 7> days = {"Sun", "Mon", "Tue", "Wed",
                                                             "Thu", "Fri", "Sat"};
    static constexpr std::array<std::string_view, 12> months = {
        "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::time_t now = std::time(nullptr);
    std::tm parts{};
    gmtime_r(&now, &parts);
    std::string text;
    text.append(days[static_cast<std::size_t>(parts.tm_wday)]).append(", ");
    text.append(two_digits(parts.tm_mday)).append(" ");
    text.append(months[static_cast<std::size_t>(parts.tm_mon)]).append(" ");
    int year = parts.tm_year + 1900;
    text.append(two_digits(year / 100)).append(two_digits(year % 100)).append(" ");
    text.append(two_digits(parts.tm_hour)).append(":").append(two_digits(parts.tm_min));
    text.append(":").append(two_digits(parts.tm_sec)).append(" GMT");
    return text;
}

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

// Splits the request target into the raw path and query. Origin form ("/a?b"), absolute form
// ("http://host/a?b") and "*" are read; anything else is refused.
bool split_target(std::string_view target, std::string& path, std::optional<std::string>& query) {
    std::string_view rest = target;
    if (rest == "*") {
        path = "*";
        return true;
    }
    if (rest.empty() || rest.front() != '/') {
        auto scheme_end = rest.find("://");
        if (scheme_end == std::string_view::npos) {
            return false;
        }
        std::string_view scheme = rest.substr(0, scheme_end);
        if (!ascii_iequals(scheme, "http") && !ascii_iequals(scheme, "https")) {
            return false;
        }
        rest.remove_prefix(scheme_end + 3);
        auto path_start = rest.find_first_of("/?");
        rest = path_start == std::string_view::npos ? std::string_view{} : rest.substr(path_start);
    }
    auto question = rest.find('?');
    std::string_view raw_path = rest.substr(0, question);
    path = raw_path.empty() ? std::string("/") : std::string(raw_path);
    if (question != std::string_view::npos) {
        query = std::string(rest.substr(question + 1));
    }
    return true;
}

bool server_owned(std::string_view name) {
    return ascii_iequals(name, "Content-Length") || ascii_iequals(name, "Transfer-Encoding") ||
           ascii_iequals(name, "Connection") || ascii_iequals(name, "Date");
}

bool bodyless_status(unsigned status) {
    return status < 200 || status == 204 || status == 304;
}

// A time limit on the socket's pending operations: when it runs out they are cancelled and
// `expired` tells why. The state is shared with the timer's handler, which may run after the
// connection is gone; disarm() before that makes it a no-op.
struct DeadlineState {
    tcp::socket* socket = nullptr;
    std::uint64_t generation = 0;
    bool expired = false;
};

class Deadline {
public:
    Deadline(const asio::any_io_executor& executor, tcp::socket& socket)
        : timer_(executor), state_(std::make_shared<DeadlineState>()) {
        state_->socket = &socket;
    }
    ~Deadline() {
        disarm();
        state_->socket = nullptr;
    }

    void arm(std::chrono::milliseconds limit) {
        std::uint64_t generation = ++state_->generation;
        state_->expired = false;
        timer_.expires_after(limit);
        timer_.async_wait([state = state_, generation](const error_code& ec) {
            if (ec || state->generation != generation || state->socket == nullptr) {
                return;
            }
            state->expired = true;
            error_code ignored;
            state->socket->cancel(ignored);
        });
    }
    void disarm() {
        ++state_->generation;
        timer_.cancel();
    }
    bool expired() const { return state_->expired; }

private:
    asio::steady_timer timer_;
    std::shared_ptr<DeadlineState> state_;
};

enum class Phase { Idle, Busy, Streaming };

// What the server's stop needs of one connection. Touched only on the connection's strand.
struct ConnectionControl {
    explicit ConnectionControl(const asio::any_io_executor& executor)
        : executor(executor), stop_timer(executor) {
        stop_timer.expires_at(asio::steady_timer::time_point::max());
    }

    void stop() {
        stopping = true;
        stop_timer.cancel();
        if (phase == Phase::Idle && socket != nullptr) {
            error_code ignored;
            socket->cancel(ignored);
        }
    }

    asio::any_io_executor executor;
    asio::steady_timer stop_timer;
    tcp::socket* socket = nullptr;
    Phase phase = Phase::Idle;
    bool stopping = false;
};

class SocketSink : public StreamSink {
public:
    SocketSink(tcp::socket& socket, bool chunked) : socket_(socket), chunked_(chunked) {}

    asio::awaitable<bool> write(std::string_view bytes) override {
        if (failed_) {
            co_return false;
        }
        if (bytes.empty()) {
            co_return true;
        }
        error_code ec;
        auto data = asio::buffer(bytes.data(), bytes.size());
        if (chunked_) {
            // Named, not a temporary inside the co_await: g++ 12 destroys such temporaries twice.
            auto chunk = bhttp::make_chunk(data);
            std::tie(ec, std::ignore) = co_await asio::async_write(socket_, chunk, use_tuple);
        } else {
            std::tie(ec, std::ignore) = co_await asio::async_write(socket_, data, use_tuple);
        }
        if (ec) {
            failed_ = true;
            co_return false;
        }
        co_return true;
    }

    asio::awaitable<void> finish() {
        if (failed_ || !chunked_) {
            co_return;
        }
        auto last = bhttp::make_chunk_last();
        auto [ec, n] = co_await asio::async_write(socket_, last, use_tuple);
        if (ec) {
            failed_ = true;
        }
    }

    bool failed() const { return failed_; }

private:
    tcp::socket& socket_;
    bool chunked_;
    bool failed_ = false;
};

// A producer that throws (a cancelled coroutine throws at its next wait) ends the stream; the
// framing is still whole, since an interrupted write marks the sink failed by itself.
asio::awaitable<void> run_producer(StreamProducer& produce, SocketSink& sink) {
    try {
        co_await produce(sink);
    } catch (...) {
    }
}

// Completes when the client closes its side or the connection breaks; what it sends meanwhile
// is dropped (the connection closes after the stream anyway).
asio::awaitable<void> watch_peer(tcp::socket& socket) {
    std::array<char, 512> scratch{};
    for (;;) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(scratch), use_tuple);
        if (ec) {
            co_return;
        }
    }
}

asio::awaitable<void> wait_stop(ConnectionControl& control) {
    co_await control.stop_timer.async_wait(use_tuple);
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(duration);
    co_await timer.async_wait(use_tuple);
}

// Closes after a reply that leaves unread input behind: the send side first, then what the client
// still sends is read and dropped for a moment, so that the reply is not lost to a reset.
asio::awaitable<void> linger_close(tcp::socket& socket) {
    error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    Deadline deadline(socket.get_executor(), socket);
    deadline.arm(std::chrono::milliseconds(1000));
    std::array<char, 4096> scratch{};
    std::size_t drained = 0;
    while (drained < 4 * 1024 * 1024) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(scratch), use_tuple);
        if (ec) {
            break;
        }
        drained += n;
    }
    deadline.disarm();
    socket.close(ignored);
}

asio::awaitable<bool> write_raw(tcp::socket& socket, std::string_view bytes) {
    auto [ec, n] =
        co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()), use_tuple);
    co_return !ec;
}

// A reply of the server itself (not of the handler): status, empty body, connection closed.
asio::awaitable<void> refuse(tcp::socket& socket, std::string_view status_line) {
    std::string reply = "HTTP/1.1 ";
    reply.append(status_line);
    reply.append("\r\nContent-Length: 0\r\nConnection: close\r\nDate: ");
    reply.append(http_date_now());
    reply.append("\r\n\r\n");
    Deadline deadline(socket.get_executor(), socket);
    deadline.arm(std::chrono::milliseconds(2000));
    co_await write_raw(socket, reply);
    deadline.disarm();
    co_await linger_close(socket);
}

asio::awaitable<void> refuse_connection(tcp::socket socket) {
    co_await refuse(socket, "503 Service Unavailable");
}

// The file's bytes read and written by us, for files the kernel cannot send by itself.
asio::awaitable<bool> write_file_window(tcp::socket& socket, int file, std::uint64_t offset,
                                        std::uint64_t remaining) {
    std::vector<char> chunk(
        static_cast<std::size_t>(std::min<std::uint64_t>(remaining, read_chunk_bytes)));
    while (remaining > 0) {
        auto want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, chunk.size()));
        ssize_t got = ::pread(file, chunk.data(), want, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            co_return false; // the file shrank or failed: the promised length cannot be kept
        }
        auto size = static_cast<std::size_t>(got);
        auto [ec, written] =
            co_await asio::async_write(socket, asio::buffer(chunk.data(), size), use_tuple);
        if (ec) {
            co_return false;
        }
        offset += size;
        remaining -= size;
    }
    co_return true;
}

// Sends `length` bytes of `file` from `offset` with sendfile(2), waiting whenever the socket is
// full; false when the connection must end (peer gone, file shrank or failed, cancelled).
asio::awaitable<bool> send_file_window(tcp::socket& socket, int file, std::uint64_t offset,
                                       std::uint64_t length) {
    error_code ec;
    socket.native_non_blocking(true, ec);
    if (ec) {
        co_return false;
    }
    std::uint64_t remaining = length;
    std::uint64_t since_wait = 0;
    while (remaining > 0) {
        auto want =
            static_cast<std::size_t>(std::min<std::uint64_t>(remaining, sendfile_chunk_bytes));
        auto position = static_cast<off_t>(offset);
        ssize_t sent = ::sendfile(socket.native_handle(), file, &position, want);
        if (sent > 0) {
            auto size = static_cast<std::uint64_t>(sent);
            offset += size;
            remaining -= size;
            since_wait += size;
            if (since_wait >= yield_after_bytes) {
                since_wait = 0;
                co_await asio::post(socket.get_executor(), asio::use_awaitable);
            }
            continue;
        }
        if (sent == 0) {
            co_return false; // the file shrank: the promised length cannot be kept
        }
        int error = errno;
        if (error == EINTR) {
            continue;
        }
        if (error == EAGAIN || error == EWOULDBLOCK) {
            since_wait = 0;
            auto [wait_error] = co_await socket.async_wait(tcp::socket::wait_write, use_tuple);
            if (wait_error) {
                co_return false;
            }
            continue;
        }
        if (error == EINVAL || error == ENOSYS) {
            co_return co_await write_file_window(socket, file, offset, remaining);
        }
        co_return false;
    }
    co_return true;
}

template <class Body>
bool fill_header(bhttp::response<Body>& res, const Response& response, unsigned version,
                 bool keep_alive) {
    res.version(version);
    res.result(response.status);
    for (const auto& field : response.headers.fields()) {
        if (server_owned(field.name)) {
            continue;
        }
        if (!valid_field_name(field.name) || !valid_field_value(field.value)) {
            return false;
        }
        res.insert(field.name, field.value);
    }
    res.set(bhttp::field::date, http_date_now());
    res.keep_alive(keep_alive);
    return true;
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

asio::awaitable<Response> call_handler(const Handler& handler, Request& request) {
    try {
        co_return co_await handler(request);
    } catch (...) {
    }
    co_return text_response(500, "internal error");
}

} // namespace

struct Server::Core : std::enable_shared_from_this<Server::Core> {
    Core(asio::any_io_executor executor, Handler handler, ServerOptions options)
        : executor(executor), strand(asio::make_strand(executor)), acceptor(strand),
          drained(strand), handler(std::move(handler)), options(options) {}

    void request_stop();
    void unregister(const std::shared_ptr<ConnectionControl>& control);
    asio::awaitable<util::Status> accept_loop();
    asio::awaitable<void> run_connection(std::shared_ptr<ConnectionControl> control,
                                         tcp::socket socket);
    asio::awaitable<void> serve_connection(ConnectionControl& control, tcp::socket& socket);
    asio::awaitable<bool> send_response(ConnectionControl& control, tcp::socket& socket,
                                        Response& response, const Request& request,
                                        bool keep_alive);

    asio::any_io_executor executor;
    asio::strand<asio::any_io_executor> strand;
    tcp::acceptor acceptor;
    asio::steady_timer drained;
    Handler handler;
    ServerOptions options;

    std::mutex mutex; // guards the members below
    std::vector<std::shared_ptr<ConnectionControl>> connections;
    bool stopping = false;
    std::atomic<std::size_t> open{0};
};

void Server::Core::request_stop() {
    std::vector<std::shared_ptr<ConnectionControl>> current;
    {
        std::lock_guard lock(mutex);
        if (stopping) {
            return;
        }
        stopping = true;
        current = connections;
    }
    auto self = shared_from_this();
    asio::post(strand, [self] {
        error_code ignored;
        self->acceptor.close(ignored);
    });
    for (auto& control : current) {
        asio::post(control->executor, [control] { control->stop(); });
    }
}

void Server::Core::unregister(const std::shared_ptr<ConnectionControl>& control) {
    {
        std::lock_guard lock(mutex);
        std::erase(connections, control);
    }
    if (open.fetch_sub(1) == 1) {
        auto self = shared_from_this();
        asio::post(strand, [self] { self->drained.cancel(); });
    }
}

asio::awaitable<util::Status> Server::Core::accept_loop() {
    util::Status result;
    for (;;) {
        auto connection_strand = asio::make_strand(executor);
        auto [ec, socket] = co_await acceptor.async_accept(connection_strand, use_tuple);
        bool stopped = false;
        {
            std::lock_guard lock(mutex);
            stopped = stopping;
        }
        if (stopped) {
            break;
        }
        if (ec) {
            int code = ec.value();
            if (ec == asio::error::operation_aborted) {
                break;
            }
            if (code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM) {
                // Out of descriptors: pending clients wait in the backlog until some close.
                co_await sleep_for(std::chrono::milliseconds(100));
                continue;
            }
            if (code == ECONNABORTED || code == EPROTO || code == EPERM || code == EINTR ||
                code == EAGAIN || code == ENETDOWN || code == ENOPROTOOPT || code == EHOSTDOWN ||
                code == ENONET || code == EHOSTUNREACH || code == EOPNOTSUPP ||
                code == ENETUNREACH) {
                continue;
            }
            result = util::fail("accept: " + ec.message());
            break;
        }
        if (open.load() >= options.max_connections) {
            auto socket_executor = socket.get_executor();
            asio::co_spawn(socket_executor, refuse_connection(std::move(socket)), asio::detached);
            continue;
        }
        auto control = std::make_shared<ConnectionControl>(socket.get_executor());
        {
            std::lock_guard lock(mutex);
            connections.push_back(control);
            open.fetch_add(1);
        }
        auto socket_executor = socket.get_executor();
        asio::co_spawn(socket_executor, run_connection(control, std::move(socket)), asio::detached);
    }
    error_code ignored;
    acceptor.close(ignored);
    while (open.load() > 0) {
        drained.expires_at(asio::steady_timer::time_point::max());
        co_await drained.async_wait(use_tuple);
    }
    co_return result;
}

asio::awaitable<void> Server::Core::run_connection(std::shared_ptr<ConnectionControl> control,
                                                   tcp::socket socket) {
    auto self = shared_from_this();
    control->socket = &socket;
    bool stopped = false;
    {
        std::lock_guard lock(mutex);
        stopped = stopping;
    }
    if (stopped) {
        control->stopping = true;
    }
    try {
        co_await serve_connection(*control, socket);
    } catch (...) {
    }
    control->socket = nullptr;
    error_code ignored;
    socket.close(ignored);
    unregister(control);
}

asio::awaitable<void> Server::Core::serve_connection(ConnectionControl& control,
                                                     tcp::socket& socket) {
    beast::flat_buffer buffer;
    Deadline deadline(socket.get_executor(), socket);
    bool first = true;
    for (;;) {
        // Wait for the first bytes of the next request: the header time-out runs from the
        // accept for the first request, the idle time-out between kept-alive requests.
        control.phase = Phase::Idle;
        if (control.stopping) {
            co_return;
        }
        deadline.arm(first ? options.header_timeout : options.idle_timeout);
        if (buffer.size() == 0) {
            auto [ec, n] = co_await socket.async_read_some(buffer.prepare(4096), use_tuple);
            if (ec) {
                co_return;
            }
            buffer.commit(n);
        }
        control.phase = Phase::Busy;
        if (!first) {
            deadline.arm(options.header_timeout);
        }
        first = false;

        bhttp::request_parser<bhttp::string_body> parser;
        parser.header_limit(static_cast<std::uint32_t>(options.max_header_bytes));
        // No body limit while the header is read (Beast would refuse a long Content-Length
        // there); the limit is applied below, when the body is read.
        parser.body_limit(boost::none);
        {
            auto [ec, n] = co_await bhttp::async_read_header(socket, buffer, parser, use_tuple);
            if (ec) {
                if (deadline.expired()) {
                    co_await refuse(socket, "408 Request Timeout");
                } else if (ec == bhttp::error::header_limit) {
                    co_await refuse(socket, "431 Request Header Fields Too Large");
                } else if (ec != bhttp::error::end_of_stream && ec != asio::error::eof &&
                           ec != asio::error::connection_reset &&
                           ec != asio::error::operation_aborted) {
                    co_await refuse(socket, "400 Bad Request");
                }
                co_return;
            }
        }
        deadline.disarm();

        Request request = make_request(parser.get());
        if (!split_target(request.target, request.path, request.query)) {
            co_await refuse(socket, "400 Bad Request");
            co_return;
        }

        // The body: at most the limit is read; a longer one is not read at all, and the
        // connection closes after the reply since the rest of the body is still on the wire.
        bool close_after = false;
        if (!parser.is_done()) {
            auto length = parser.content_length();
            if (length && *length > options.body_limit) {
                request.body_state = BodyState::TooLarge;
                close_after = true;
            } else {
                const std::string* expect = request.headers.find("Expect");
                if (expect != nullptr && ascii_iequals(*expect, "100-continue") &&
                    request.version == 11) {
                    co_await write_raw(socket, "HTTP/1.1 100 Continue\r\n\r\n");
                }
                parser.body_limit(options.body_limit);
                deadline.arm(options.body_timeout);
                auto [ec, n] = co_await bhttp::async_read(socket, buffer, parser, use_tuple);
                bool expired = deadline.expired();
                deadline.disarm();
                if (ec == bhttp::error::body_limit) {
                    request.body_state = BodyState::TooLarge;
                    close_after = true;
                } else if (ec) {
                    request.body_state = BodyState::Unreadable;
                    request.body_error =
                        expired ? std::string("request body timed out") : ec.message();
                    close_after = true;
                } else {
                    request.body = std::move(parser.get().body());
                }
            }
        }
        bool keep_alive = parser.get().keep_alive() && !close_after;

        Response response = co_await call_handler(handler, request);
        if (control.stopping) {
            keep_alive = false;
        }
        bool sent = co_await send_response(control, socket, response, request, keep_alive);
        if (!sent) {
            co_return;
        }
        if (close_after) {
            co_await linger_close(socket);
            co_return;
        }
        if (!keep_alive || control.stopping) {
            error_code ignored;
            socket.shutdown(tcp::socket::shutdown_send, ignored);
            co_return;
        }
    }
}

// Sends one response; false when the connection must end (write failure, stream, framing).
asio::awaitable<bool> Server::Core::send_response(ConnectionControl& control, tcp::socket& socket,
                                                  Response& response, const Request& request,
                                                  bool keep_alive) {
    bool head = request.method == Method::Head;
    bool no_body = head || bodyless_status(response.status);
    unsigned version = request.version == 10 ? 10 : 11;

    if (auto* text = std::get_if<std::string>(&response.body)) {
        if (no_body) {
            bhttp::response<bhttp::empty_body> res;
            if (!fill_header(res, response, version, keep_alive)) {
                response = text_response(500, "internal error");
                co_return co_await send_response(control, socket, response, request, false);
            }
            if (!bodyless_status(response.status)) {
                res.content_length(text->size());
            }
            auto [ec, n] = co_await bhttp::async_write(socket, res, use_tuple);
            co_return !ec && keep_alive;
        }
        bhttp::response<bhttp::string_body> res;
        if (!fill_header(res, response, version, keep_alive)) {
            response = text_response(500, "internal error");
            co_return co_await send_response(control, socket, response, request, false);
        }
        res.body() = std::move(*text);
        res.content_length(res.body().size());
        auto [ec, n] = co_await bhttp::async_write(socket, res, use_tuple);
        co_return !ec;
    }

    if (auto* file = std::get_if<FileRange>(&response.body)) {
        bhttp::response<bhttp::empty_body> res;
        if (!fill_header(res, response, version, keep_alive)) {
            response = text_response(500, "internal error");
            co_return co_await send_response(control, socket, response, request, false);
        }
        if (!bodyless_status(response.status)) {
            res.content_length(file->length);
        }
        auto [ec, n] = co_await bhttp::async_write(socket, res, use_tuple);
        if (ec) {
            co_return false;
        }
        if (no_body || file->length == 0) {
            co_return true;
        }
        if (!file->file) {
            co_return false;
        }
        co_return co_await send_file_window(socket, file->file->get(), file->offset, file->length);
    }

    auto& stream = std::get<StreamBody>(response.body);
    bool chunked = version == 11 && !no_body;
    bhttp::response<bhttp::empty_body> res;
    if (!fill_header(res, response, version, no_body && keep_alive)) {
        response = text_response(500, "internal error");
        co_return co_await send_response(control, socket, response, request, false);
    }
    if (chunked) {
        res.chunked(true);
    }
    bhttp::response_serializer<bhttp::empty_body> serializer(res);
    auto [ec, n] = co_await bhttp::async_write_header(socket, serializer, use_tuple);
    if (ec) {
        co_return false;
    }
    if (no_body) {
        co_return keep_alive;
    }
    SocketSink sink(socket, chunked);
    if (!control.stopping && stream.produce) {
        control.phase = Phase::Streaming;
        auto racing =
            run_producer(stream.produce, sink) || watch_peer(socket) || wait_stop(control);
        co_await std::move(racing);
        control.phase = Phase::Busy;
    }
    co_await sink.finish();
    co_return false;
}

util::Result<std::shared_ptr<FileDescriptor>> listen_tcp_v4(const std::string& address,
                                                            std::uint16_t port, int backlog) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) {
        return util::fail("invalid IPv4 address " + address);
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return util::fail(errno_text("socket", errno));
    }
    auto socket = std::make_shared<FileDescriptor>(fd);
    int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        return util::fail(errno_text("setsockopt", errno));
    }
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        return util::fail(errno_text("bind", errno));
    }
    if (::listen(fd, backlog) != 0) {
        return util::fail(errno_text("listen", errno));
    }
    return socket;
}

util::Status set_non_blocking(const FileDescriptor& socket) {
    int flags = ::fcntl(socket.get(), F_GETFL);
    if (flags < 0 || ::fcntl(socket.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
        return util::fail(errno_text("set non-blocking", errno));
    }
    return {};
}

util::Result<std::uint16_t> local_port(const FileDescriptor& socket) {
    sockaddr_in addr{};
    socklen_t length = sizeof addr;
    if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
        return util::fail(errno_text("getsockname", errno));
    }
    return ntohs(addr.sin_port);
}

util::Result<std::shared_ptr<Server>> Server::adopt(asio::any_io_executor executor,
                                                    const FileDescriptor& listener, Handler handler,
                                                    ServerOptions options) {
    static std::once_flag sigpipe_ignored;
    // A peer that vanishes mid-sendfile must be an error value, not the end of the program.
    std::call_once(sigpipe_ignored, [] { std::signal(SIGPIPE, SIG_IGN); });
    int fd = ::fcntl(listener.get(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        return util::fail(errno_text("duplicate listener", errno));
    }
    auto core = std::make_shared<Core>(executor, std::move(handler), options);
    error_code ec;
    core->acceptor.assign(tcp::v4(), fd, ec);
    if (ec) {
        ::close(fd);
        return util::fail(ec.message());
    }
    return std::shared_ptr<Server>(new Server(std::move(core)));
}

Server::~Server() {
    if (core_) {
        core_->request_stop();
    }
}

namespace {

asio::awaitable<void> watch_shutdown(std::weak_ptr<Server::Core> weak,
                                     asio::awaitable<void> shutdown) {
    co_await std::move(shutdown);
    if (auto core = weak.lock()) {
        core->request_stop();
    }
}

asio::awaitable<util::Status> accept_loop_of(std::shared_ptr<Server::Core> core) {
    co_return co_await core->accept_loop();
}

} // namespace

asio::awaitable<util::Status> Server::serve(asio::awaitable<void> shutdown) {
    auto core = core_;
    asio::co_spawn(core->strand, watch_shutdown(core, std::move(shutdown)), asio::detached);
    auto loop = asio::co_spawn(core->strand, accept_loop_of(core), asio::use_awaitable);
    co_return co_await std::move(loop);
}

void Server::stop() {
    core_->request_stop();
}

std::size_t Server::open_connections() const {
    return core_->open.load();
}

} // namespace movanith::http
