#pragma once

#include "http/message.hpp"
#include "util/error.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace movanith::http {

// What the server bounds. Every connection is its own task; none of these limits is shared.
struct ServerOptions {
    std::size_t max_header_bytes = 16 * 1024;         // request line and header fields: 431 beyond
    std::size_t body_limit = 2 * 1024 * 1024;         // bodies longer than this are not read
    std::chrono::milliseconds header_timeout{30'000}; // to read one request's header: 408
    std::chrono::milliseconds body_timeout{60'000};   // to read one request's body
    std::chrono::milliseconds idle_timeout{60'000};   // between requests of a kept-alive connection
    std::size_t max_connections = 512;                // beyond: 503 and closed at once
};

// An IPv4 TCP socket bound to `address` ("0.0.0.0", "127.0.0.1") and `port` (0: any) and
// listening with `backlog`; close-on-exec, SO_REUSEADDR set (SO_REUSEPORT never). Still blocking.
util::Result<std::shared_ptr<FileDescriptor>> listen_tcp_v4(const std::string& address,
                                                            std::uint16_t port, int backlog);
util::Status set_non_blocking(const FileDescriptor& socket);
// The port a bound socket listens on.
util::Result<std::uint16_t> local_port(const FileDescriptor& socket);

// One HTTP/1.1 server on one listening socket.
class Server {
public:
    // Hands the listening socket to the I/O driver of `executor` (the socket's descriptor is
    // duplicated; the caller's copy may be closed). Fails when the driver refuses it.
    static util::Result<std::shared_ptr<Server>> adopt(boost::asio::any_io_executor executor,
                                                       const FileDescriptor& listener,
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

    struct Core;

private:
    explicit Server(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    std::shared_ptr<Core> core_;
};

} // namespace movanith::http
