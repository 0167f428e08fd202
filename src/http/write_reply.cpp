#include "http/write_reply.hpp"

#include "http/date.hpp"
#include "util/log.hpp"
#include "util/run_blocking.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <exception>
#include <tuple>
#include <type_traits>
#include <vector>

namespace movanith::http::detail {

namespace bhttp = boost::beast::http;
using boost::system::error_code;

namespace {

constexpr std::size_t sendfile_chunk_bytes = 2 * 1024 * 1024;
constexpr std::size_t read_chunk_bytes = 256 * 1024;
// Bytes sent without waiting for the socket before other connections on the thread get a turn.
constexpr std::uint64_t yield_after_bytes = 16 * 1024 * 1024;

// Fields the server writes itself; a route's own are dropped.
bool server_owned(std::string_view name) {
    return ascii_iequals(name, "Content-Length") || ascii_iequals(name, "Transfer-Encoding") ||
           ascii_iequals(name, "Connection") || ascii_iequals(name, "Date");
}

bool bodyless_status(unsigned status) {
    return status < 200 || status == 204 || status == 304;
}

// The status and the route's fields (checked by valid_reply_headers), Date and Connection.
void fill_header(bhttp::response_header<>& header, const Response& response, unsigned version,
                 bool keep_alive) {
    header.version(version);
    header.result(response.status);
    for (const auto& field : response.headers.fields()) {
        if (!server_owned(field.name)) {
            header.insert(field.name, field.value);
        }
    }
    header.set(bhttp::field::date, format_http_date(std::time(nullptr)));
    // keep_alive() of a message reads its version; the header alone says the same by its fields.
    if (version == 11 && !keep_alive) {
        header.set(bhttp::field::connection, "close");
    } else if (version == 10 && keep_alive) {
        header.set(bhttp::field::connection, "keep-alive");
    }
}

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

private:
    tcp::socket& socket_;
    bool chunked_;
    bool failed_ = false;
};

// A producer that throws ends the stream; the framing is still whole, since an interrupted write
// marks the sink failed by itself. A cancelled coroutine throws at its next wait: that is how a
// stream is meant to end, and writes no line.
asio::awaitable<void> run_producer(StreamProducer& produce, SocketSink& sink) {
    try {
        co_await produce(sink);
    } catch (const boost::system::system_error& e) {
        if (e.code() != asio::error::operation_aborted) {
            util::log_exception("http stream", std::current_exception());
        }
    } catch (...) {
        util::log_exception("http stream", std::current_exception());
    }
}

// True while the client is still there: what it sends meanwhile is dropped (the connection
// closes after the stream anyway); false once it closed its side or the connection broke.
bool peer_still_there(int fd) {
    std::array<char, 512> scratch{};
    for (;;) {
        ssize_t got = ::recv(fd, scratch.data(), scratch.size(), MSG_DONTWAIT);
        if (got > 0) {
            continue;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

// Ends the stream when the client leaves. A plain handler, not a coroutine: an event stream may
// stay open for hours, and all it needs meanwhile is one pending wait on the socket.
void watch_peer(std::shared_ptr<ConnectionControl> control) {
    control->socket->async_wait(tcp::socket::wait_read, [control](const error_code& ec) mutable {
        if (!control->streaming || control->socket == nullptr) {
            return;
        }
        if (!ec && peer_still_there(control->socket->native_handle())) {
            watch_peer(std::move(control));
            return;
        }
        control->end_stream();
    });
}

// How far one step of a file send went.
enum class StepEnd {
    Budget,      // the step's share of bytes went (or the window is complete)
    SocketFull,  // wait until the socket can take more
    Unsupported, // the kernel cannot send this file by itself: read and write it ourselves
    Failed,      // the peer is gone, or the file shrank or failed
};

struct SendStep {
    std::uint64_t sent = 0;
    StepEnd end = StepEnd::Failed;
};

// sendfile(2) on the non-blocking socket until the socket is full, `budget` bytes went, or it
// fails. Blocking only on the disk.
SendStep send_some(int socket, int file, std::uint64_t offset, std::uint64_t budget) {
    SendStep step;
    while (step.sent < budget) {
        auto want = static_cast<std::size_t>(
            std::min<std::uint64_t>(budget - step.sent, sendfile_chunk_bytes));
        auto position = static_cast<off_t>(offset + step.sent);
        ssize_t sent = ::sendfile(socket, file, &position, want);
        if (sent > 0) {
            step.sent += static_cast<std::uint64_t>(sent);
            continue;
        }
        int error = errno;
        if (sent < 0 && error == EINTR) {
            continue;
        }
        if (sent < 0 && (error == EAGAIN || error == EWOULDBLOCK)) {
            step.end = StepEnd::SocketFull;
        } else if (sent < 0 && (error == EINVAL || error == ENOSYS)) {
            step.end = StepEnd::Unsupported;
        } else {
            step.end = StepEnd::Failed; // 0: the file shrank, the promised length cannot be kept
        }
        return step;
    }
    step.end = StepEnd::Budget;
    return step;
}

// Runs a disk step on the file pool when there is one (a slow disk then holds back only its own
// reply), else here on the io thread.
template <class Fn>
asio::awaitable<std::invoke_result_t<Fn&>> on_file_pool(asio::thread_pool* pool, Fn fn,
                                                        std::invoke_result_t<Fn&> failed) {
    if (pool == nullptr) {
        co_return fn();
    }
    auto done = co_await util::run_blocking(*pool, std::move(fn));
    co_return done ? std::move(*done) : failed;
}

// The file's bytes read and written by us, for files the kernel cannot send by itself.
asio::awaitable<bool> write_file_window(tcp::socket& socket, asio::thread_pool* pool, int file,
                                        std::uint64_t offset, std::uint64_t remaining) {
    std::vector<char> chunk(
        static_cast<std::size_t>(std::min<std::uint64_t>(remaining, read_chunk_bytes)));
    while (remaining > 0) {
        auto want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, chunk.size()));
        auto read = [file, offset, want, data = chunk.data()]() -> ssize_t {
            for (;;) {
                ssize_t got = ::pread(file, data, want, static_cast<off_t>(offset));
                if (got >= 0 || errno != EINTR) {
                    return got;
                }
            }
        };
        ssize_t got = co_await on_file_pool(pool, std::move(read), ssize_t{-1});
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

// Held while the header goes out, so that it leaves in one segment with the first file bytes.
void set_cork(tcp::socket& socket, bool on) {
    int value = on ? 1 : 0;
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_CORK, &value, sizeof value);
}

// Sends `length` bytes of `file` from `offset` with sendfile(2), waiting on the io thread
// whenever the socket is full; false when the connection must end (peer gone, file shrank or
// failed, cancelled).
asio::awaitable<bool> send_file_window(tcp::socket& socket, asio::thread_pool* pool, int file,
                                       std::uint64_t offset, std::uint64_t length) {
    error_code ec;
    socket.native_non_blocking(true, ec);
    if (ec) {
        co_return false;
    }
    const int fd = socket.native_handle();
    std::uint64_t remaining = length;
    while (remaining > 0) {
        const std::uint64_t budget = std::min(remaining, yield_after_bytes);
        auto send = [fd, file, offset, budget] { return send_some(fd, file, offset, budget); };
        const SendStep step = co_await on_file_pool(pool, std::move(send), SendStep{});
        offset += step.sent;
        remaining -= step.sent;
        switch (step.end) {
        case StepEnd::Budget:
            if (pool == nullptr && remaining > 0) {
                // Other connections on this io thread get a turn.
                co_await asio::post(socket.get_executor(), asio::use_awaitable);
            }
            break;
        case StepEnd::SocketFull: {
            auto [wait_error] = co_await socket.async_wait(tcp::socket::wait_write, use_tuple);
            if (wait_error) {
                co_return false;
            }
            break;
        }
        case StepEnd::Unsupported:
            co_return co_await write_file_window(socket, pool, file, offset, remaining);
        case StepEnd::Failed:
            co_return false;
        }
    }
    co_return true;
}

} // namespace

bool valid_reply_headers(const Headers& headers) {
    for (const auto& field : headers.fields()) {
        if (!server_owned(field.name) &&
            (!valid_field_name(field.name) || !valid_field_value(field.value))) {
            return false;
        }
    }
    return true;
}

asio::awaitable<bool> write_text_reply(tcp::socket& socket, const Response& response,
                                       std::string_view bytes, const ReplyFraming& framing) {
    if (framing.head || bodyless_status(response.status)) {
        bhttp::response<bhttp::empty_body> res;
        fill_header(res, response, framing.version, framing.keep_alive);
        if (!bodyless_status(response.status)) {
            res.content_length(bytes.size());
        }
        auto [ec, n] = co_await bhttp::async_write(socket, res, use_tuple);
        co_return !ec;
    }
    // The body is written from where it lies, without a copy.
    bhttp::response<bhttp::span_body<const char>> res;
    fill_header(res, response, framing.version, framing.keep_alive);
    res.body() = boost::span<const char>(bytes.data(), bytes.size());
    res.content_length(bytes.size());
    auto [ec, n] = co_await bhttp::async_write(socket, res, use_tuple);
    co_return !ec;
}

asio::awaitable<bool> write_file_reply(tcp::socket& socket, const Response& response,
                                       const FileRange& file, const ReplyFraming& framing,
                                       asio::thread_pool* file_pool) {
    bhttp::response<bhttp::empty_body> res;
    fill_header(res, response, framing.version, framing.keep_alive);
    if (!bodyless_status(response.status)) {
        res.content_length(file.length);
    }
    const bool body =
        !framing.head && !bodyless_status(response.status) && file.length > 0 && file.file;
    if (body) {
        set_cork(socket, true);
    }
    auto [ec, n] = co_await bhttp::async_write(socket, res, use_tuple);
    if (ec) {
        co_return false;
    }
    if (framing.head || bodyless_status(response.status) || file.length == 0) {
        co_return true;
    }
    if (!file.file) {
        co_return false;
    }
    const bool sent =
        co_await send_file_window(socket, file_pool, file.file->get(), file.offset, file.length);
    // Uncorked at the end, so that the last partial segment leaves now, not after 200 ms.
    set_cork(socket, false);
    co_return sent;
}

namespace {

// The header alone, in a coroutine of its own: its serializer is gone before the stream runs.
asio::awaitable<bool> write_stream_head(tcp::socket& socket, const Response& response,
                                        const ReplyFraming& framing, bool no_body, bool chunked) {
    bhttp::response<bhttp::empty_body> res;
    fill_header(res, response, framing.version, no_body && framing.keep_alive);
    if (chunked) {
        res.chunked(true);
    }
    bhttp::response_serializer<bhttp::empty_body> serializer(res);
    auto [ec, n] = co_await bhttp::async_write_header(socket, serializer, use_tuple);
    co_return !ec;
}

} // namespace

asio::awaitable<bool> write_stream_reply(tcp::socket& socket, ConnectionControl& control,
                                         Response& response, StreamingBody& stream,
                                         const ReplyFraming& framing) {
    bool no_body = framing.head || bodyless_status(response.status);
    bool chunked = framing.version == 11 && !no_body;
    if (!co_await write_stream_head(socket, response, framing, no_body, chunked)) {
        co_return false;
    }
    if (no_body) {
        co_return true;
    }
    response.headers = Headers(); // on the wire now, not kept for the stream's lifetime
    SocketSink sink(socket, chunked);
    if (!control.stopping && stream.produce) {
        control.phase = Phase::Streaming;
        control.streaming = true;
        watch_peer(control.shared_from_this());
        // The producer runs as a task of its own so that the peer watch and stop() can cancel
        // whatever it waits for; it ends when it returns or is cancelled.
        co_await asio::co_spawn(
            socket.get_executor(), run_producer(stream.produce, sink),
            asio::bind_cancellation_slot(control.stream_cancel.slot(), asio::use_awaitable));
        control.streaming = false;
        error_code ignored;
        socket.cancel(ignored); // the peer watch; nothing else waits on the socket now
        control.phase = Phase::Busy;
    }
    co_await sink.finish();
    co_return false;
}

} // namespace movanith::http::detail
