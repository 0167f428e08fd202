#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// A TCP server on 127.0.0.1 that runs a script per connection on blocking sockets, for peers that
// misbehave on purpose: silence, dripping bodies, broken framing, early close.
namespace movanith::test {

class ScriptedConnection {
public:
    explicit ScriptedConnection(int fd) : fd_(fd) {}
    // One request: the head up to CR LF CR LF and a Content-Length body; nothing when the peer
    // closed first.
    std::optional<std::string> read_request();
    bool send(std::string_view bytes);
    // Blocks until the peer closes (or resets) the connection.
    void wait_closed();
    int fd() const { return fd_; }

private:
    int fd_;
    std::string buffer_;
};

class ScriptedServer {
public:
    using Script = std::function<void(ScriptedConnection&)>;
    // Listens on `address` (an IPv4 address of this namespace), any free port.
    explicit ScriptedServer(Script script, const std::string& address = "127.0.0.1");
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    std::uint16_t port() const { return port_; }
    std::string url(std::string_view path = "/") const;
    // Requests read by read_request, in arrival order.
    std::vector<std::string> requests() const;
    // Blocks until `count` scripts have returned; false once `limit` passed first.
    bool wait_finished(std::size_t count,
                       std::chrono::seconds limit = std::chrono::seconds(30)) const;

private:
    void accept_loop();

    Script script_;
    int listener_ = -1;
    std::string address_;
    std::uint16_t port_ = 0;
    std::thread acceptor_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::thread> workers_;
    std::vector<int> open_fds_;
    std::vector<std::string> requests_;
    std::size_t finished_ = 0;
    bool stopping_ = false;

    friend class ScriptedConnection;
};

} // namespace movanith::test
