/*
 * Serves scripted HTTPS answers on the loopback address, including deliberately broken ones, and
 * records what clients asked for. One background thread runs an accept loop that starts a
 * coroutine per connection; each handles a single request, from handshake to closing. The test
 * thread sets routes and reads the records through the public methods, so both sides meet in a
 * shared state whose maps and lists are guarded by one mutex. Whether a connection ends with a TLS
 * close_notify or abruptly is part of the script.
 */
#include "https_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <thread>

namespace movanith::test {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Stream = ssl::stream<tcp::socket>;
// Makes operations return their error code instead of throwing, since clients that leave early are
// normal here.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Compares names without regard to case, as HTTP requires, and returns the first match. The
// pointer refers into this record and lives no longer than it does.
const std::string* RecordedRequest::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (n.size() == name.size() &&
            std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
                // The cast is needed because std::tolower is undefined for negative values, which
                // a plain char may hold.
                return std::tolower(static_cast<unsigned char>(a)) ==
                       std::tolower(static_cast<unsigned char>(b));
            })) {
            return &v;
        }
    }
    return nullptr;
}

// Shared by the server object, its thread and every coroutine, so a connection can still use it
// whichever of them lets go first. The mutex covers the routes, the requests and the byte counts.
struct TestHttpsServer::State {
    asio::io_context io;
    ssl::context tls{ssl::context::tls_server};
    tcp::acceptor acceptor{io};
    std::thread thread;
    mutable std::mutex mutex;
    std::map<std::string, TestResponse> routes;
    std::vector<RecordedRequest> requests;
    std::map<std::string, std::uint64_t> sent;

    void count(const std::string& path, std::uint64_t n) {
        std::lock_guard lock(mutex);
        sent[path] += n;
    }
};

namespace {

std::string reason_of(unsigned status) {
    return std::string(bhttp::obsolete_reason(static_cast<bhttp::status>(status)));
}

// Wraps the response headers in a request record to reuse its case-insensitive search.
bool has_header(const TestResponse& r, std::string_view name) {
    RecordedRequest probe{"", "", r.headers};
    return probe.header(name) != nullptr;
}

// Sends the whole text or fails. The caller must keep the text alive until the write has finished,
// which awaiting it at once ensures.
asio::awaitable<bool> write_text(Stream& stream, std::string_view text) {
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(text), use_tuple);
    co_return !ec;
}

// Suspends only this connection; sleeping would hold up every other one, as they share a thread.
asio::awaitable<void> pause(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(use_tuple);
}

// Writes the body's bytes, as pieces of the framing; false once the client is gone.
asio::awaitable<bool> write_body(std::shared_ptr<TestHttpsServer::State> state, Stream& stream,
                                 const std::string& path, const TestResponse& r) {
    const std::uint64_t total = r.body.size() + r.generated_bytes;
    // A cut past the end of the body is lowered to its full size, which still leaves the abrupt
    // ending in place.
    std::uint64_t limit = r.close_after ? std::min(*r.close_after, total) : total;
    std::size_t piece = r.framing == TestResponse::Framing::Chunked ? r.chunk_size : 64 * 1024;
    // Dripping sets the piece size for every framing, so a chunked body then goes out in chunks of
    // that size.
    if (r.drip_interval.count() > 0) {
        piece = r.drip_bytes;
    }
    std::string buffer;
    for (std::uint64_t offset = 0; offset < limit;) {
        // The last piece may be shorter. With a limit of 200000 and pieces of 7000, the final one
        // starts at 196000 and has 4000 bytes.
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(piece, limit - offset));
        buffer.clear();
        if (offset < r.body.size()) {
            std::size_t from_body = std::min<std::size_t>(n, r.body.size() - offset);
            buffer.append(r.body, offset, from_body);
        }
        // Fills up with generated bytes once the given body runs out. A body of 3 bytes with 5
        // generated ones gives a single piece of 3 real bytes and five 'x'.
        buffer.append(n - buffer.size(), 'x');
        std::string framed = buffer;
        if (r.framing == TestResponse::Framing::Chunked) {
            char size[32];
            // Chunk sizes are written in hexadecimal: 7000 becomes 1b58.
            std::snprintf(size, sizeof size, "%zx\r\n", n);
            framed = size + buffer + "\r\n";
        }
        if (!co_await write_text(stream, framed)) {
            co_return false;
        }
        // Counts body bytes alone, without chunk sizes and line ends, and only after the write has
        // succeeded.
        state->count(path, n);
        offset += n;
        if (r.drip_interval.count() > 0) {
            co_await pause(r.drip_interval);
        }
    }
    if (r.close_after) {
        // Returned even when the whole body went out, so that the caller skips the TLS shutdown.
        co_return false; // abrupt end below
    }
    if (r.framing == TestResponse::Framing::Chunked) {
        // The empty chunk marks the end of the body; without it the client would take the body as
        // incomplete.
        co_return co_await write_text(stream, "0\r\n\r\n");
    }
    co_return true;
}

asio::awaitable<void> serve(std::shared_ptr<TestHttpsServer::State> state, tcp::socket socket) {
    Stream stream(std::move(socket), state->tls);
    auto [hs] = co_await stream.async_handshake(ssl::stream_base::server, use_tuple);
    // A client that rejects the certificate ends here, before anything is recorded, so an empty
    // request list shows that it sent none.
    if (hs) {
        co_return;
    }
    boost::beast::flat_buffer buffer;
    bhttp::request<bhttp::string_body> request;
    auto [rd, n] = co_await bhttp::async_read(stream, buffer, request, use_tuple);
    if (rd) {
        co_return;
    }
    RecordedRequest recorded{
        std::string(request.method_string()), std::string(request.target()), {}};
    for (const auto& field : request) {
        recorded.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    std::string path = recorded.target;
    TestResponse r;
    {
        std::lock_guard lock(state->mutex);
        // Recorded before the answer is chosen or delayed, so paths without a route and clients
        // that give up waiting are counted too.
        state->requests.push_back(recorded);
        auto it = state->routes.find(path);
        if (it != state->routes.end()) {
            // Copied under the lock, so set() can replace the route while this answer is still
            // going out and no lock is held across a suspension.
            r = it->second;
        } else {
            r.status = 404;
            r.body = "not found";
        }
    }
    if (r.head_delay.count() > 0) {
        co_await pause(r.head_delay);
    }
    // Stays true only while everything was sent as planned, and decides at the end between an
    // orderly shutdown and an abrupt close.
    bool clean = true;
    if (r.framing == TestResponse::Framing::Raw) {
        clean = co_await write_text(stream, r.raw);
    } else {
        std::string head =
            "HTTP/1.1 " + std::to_string(r.status) + " " + reason_of(r.status) + "\r\n";
        for (const auto& [name, value] : r.headers) {
            head += name + ": " + value + "\r\n";
        }
        // A route can state its own length, right or wrong, and then none is added. Close framing
        // gets neither a length nor chunks.
        if (r.framing == TestResponse::Framing::Length && !has_header(r, "Content-Length")) {
            head += "Content-Length: " + std::to_string(r.body.size() + r.generated_bytes) + "\r\n";
        }
        if (r.framing == TestResponse::Framing::Chunked) {
            head += "Transfer-Encoding: chunked\r\n";
        }
        head += "Connection: close\r\n\r\n";
        clean = co_await write_text(stream, head);
        if (clean && r.stall_after_head) {
            // Until the client closes or the server stops.
            char byte;
            co_await stream.async_read_some(asio::buffer(&byte, 1), use_tuple);
            co_return;
        }
        if (clean) {
            clean = co_await write_body(state, stream, path, r);
        }
    }
    if (clean) {
        // Sends the close_notify that tells the client the data is complete.
        co_await stream.async_shutdown(use_tuple);
    }
    boost::system::error_code ignored;
    stream.lowest_layer().close(ignored);
}

asio::awaitable<void> accept_loop(std::shared_ptr<TestHttpsServer::State> state) {
    while (true) {
        auto [ec, socket] = co_await state->acceptor.async_accept(use_tuple);
        if (ec) {
            co_return;
        }
        // The loop goes straight back to accepting, so a stalled connection does not keep the next
        // client waiting.
        asio::co_spawn(state->io, serve(state, std::move(socket)), asio::detached);
    }
}

} // namespace

// The socket is bound and listening before the thread starts, so clients can connect and port() is
// valid as soon as the constructor returns. With port 0 the kernel chooses a free one.
TestHttpsServer::TestHttpsServer(const TestCertificate& certificate, std::uint16_t port)
    : state_(std::make_shared<State>()) {
    state_->tls.use_certificate_chain(asio::buffer(certificate.cert_pem));
    state_->tls.use_private_key(asio::buffer(certificate.key_pem), ssl::context::pem);
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
    state_->acceptor.open(endpoint.protocol());
    state_->acceptor.bind(endpoint);
    state_->acceptor.listen();
    asio::co_spawn(state_->io, accept_loop(state_), asio::detached);
    state_->thread = std::thread([state = state_] { state->io.run(); });
}

TestHttpsServer::~TestHttpsServer() {
    // Stops the loop without waiting for open connections; delayed or stalled answers are
    // abandoned, and the join returns quickly.
    state_->io.stop();
    state_->thread.join();
}

// Applies to requests that arrive from now on; an answer already under way keeps its own copy.
void TestHttpsServer::set(const std::string& path, TestResponse response) {
    std::lock_guard lock(state_->mutex);
    state_->routes[path] = std::move(response);
}

std::uint16_t TestHttpsServer::port() const {
    return state_->acceptor.local_endpoint().port();
}

std::string TestHttpsServer::url(std::string_view path, std::string_view host) const {
    return "https://" + std::string(host) + ":" + std::to_string(port()) + std::string(path);
}

std::vector<RecordedRequest> TestHttpsServer::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

// Matches the target exactly as sent, including any query.
std::size_t TestHttpsServer::request_count(std::string_view target) const {
    std::lock_guard lock(state_->mutex);
    return std::count_if(state_->requests.begin(), state_->requests.end(),
                         [&](const RecordedRequest& r) { return r.target == target; });
}

// Gives zero for a path that never sent a body byte. While a transfer is running the number can
// still grow.
std::uint64_t TestHttpsServer::body_bytes_sent(const std::string& path) const {
    std::lock_guard lock(state_->mutex);
    auto it = state_->sent.find(path);
    return it == state_->sent.end() ? 0 : it->second;
}

} // namespace movanith::test
