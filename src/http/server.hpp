#pragma once

#include "http/message.hpp"
#include "util/error.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <cstddef>
#include <memory>

namespace movanith::http {

// What the server bounds. Every connection is its own task; none of these limits is shared.
struct ServerOptions {
    std::size_t max_header_bytes = 16 * 1024;         // request line and header fields: 431 beyond
    std::size_t body_limit = 2 * 1024 * 1024;         // bodies longer than this are not read
    std::chrono::milliseconds header_timeout{30'000}; // to read one request's header: 408
    std::chrono::milliseconds body_timeout{60'000};   // to read one request's body
    std::chrono::milliseconds idle_timeout{60'000};   // between requests of a kept-alive connection
    std::chrono::milliseconds write_timeout{60'000};  // text and stream replies: no progress
    std::chrono::milliseconds file_write_timeout{120'000}; // file bodies: no progress
    std::chrono::milliseconds stop_grace{5'000};           // replies still written at a stop
    // A reply to a client no check vouched for (Request::vouched) may be closed at the cap; one
    // that has waited this long for the client to read counts as stalled, and goes first.
    std::chrono::milliseconds stall_after{2'000};
    // What the heads still arriving may hold together (each about the bytes it has sent): a head
    // that would go beyond it is answered 503 and its connection closed. A head that fits the
    // first read (2 KiB) is never counted.
    std::size_t head_bytes_budget = 16 * 1024 * 1024;
    // Beyond it a connection is closed to admit a new one: first the one stalled or with a
    // half-read header the longest, then the oldest reply nobody vouched for, then the one idle
    // the longest; 503 only when all are busy. 0: derived from the descriptor limit.
    std::size_t max_connections = 0;
    // Where file bodies are read from disk (sendfile runs there; the socket waits stay on the io
    // threads), so that a slow disk or a hung mount holds back only its own reply. Null: on the
    // io thread. It must outlive the server.
    boost::asio::thread_pool* file_pool = nullptr;
};

// The connection cap a descriptor limit allows: a reserve for files, pipes and children is kept.
std::size_t connection_cap_for_descriptors(std::size_t limit);

// One HTTP/1.1 server on one listening socket.
class Server {
public:
    // Serves the non-blocking listening socket on `executor` (the socket's descriptor is
    // duplicated; the caller's copy may be closed): a thread of the server's own accepts, the
    // connections run on the executor. The first server of a process raises the soft descriptor
    // limit to the hard one.
    static util::Result<std::shared_ptr<Server>> adopt(boost::asio::any_io_executor executor,
                                                       const platform::UniqueFd& listener,
                                                       Handler handler, ServerOptions options);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Accepts and serves until `shutdown` completes or stop() is called: then no new connection
    // is accepted, idle kept-alive connections are closed, event streams are ended (their last
    // chunk sent), requests in progress finish and get "Connection: close"; it returns when the
    // last connection is gone. An error only when accepting failed for good.
    boost::asio::awaitable<util::Status> serve(boost::asio::awaitable<void> shutdown);

    // The same graceful stop, from any thread.
    void stop();

    // Connections currently open (refused ones not counted).
    std::size_t open_connections() const;
    // Open connections the cap may close: holding no request (waiting for one, or for the rest of
    // its header), or writing a reply to a client nobody vouched for.
    std::size_t free_connections() const;
    // Those writing a reply to a client nobody vouched for that has not read for `stall_after`.
    std::size_t stalled_connections() const;
    // The cap in force (given, or derived from the descriptor limit when the server was made).
    std::size_t connection_cap() const;

    struct Core;

private:
    explicit Server(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    std::shared_ptr<Core> core_;
};

} // namespace movanith::http
