#pragma once

// A classic AirPlay receiver for tests: a plain HTTP/1.1 server on loopback (or a given address)
// that records every request as received (method, target, header fields in order, body bytes)
// and answers as its scenario says. No open AirPlay receiver exists to test against.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace movanith::test {

struct AirPlayRequest {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

struct AirPlayScenario {
    enum class Kind {
        Answer,  // status and body
        Close,   // the connection closed without an answer
        Silent,  // no answer; the connection is held until the client gives up
        Trickle, // an answer whose body comes one byte at a time, too slowly to finish
        Raw,     // `raw` sent as it is, then the connection closed
    };
    Kind kind = Kind::Answer;
    unsigned status = 200;
    std::string body;
    bool chunked = false;
    std::string raw;

    static AirPlayScenario answer(unsigned status, std::string body = {}) {
        AirPlayScenario s;
        s.status = status;
        s.body = std::move(body);
        return s;
    }
    static AirPlayScenario of(Kind kind, std::string raw = {}) {
        AirPlayScenario s;
        s.kind = kind;
        s.raw = std::move(raw);
        return s;
    }
};

class AirPlayFake {
public:
    // Listens on host:port (port 0: any free one).
    explicit AirPlayFake(AirPlayScenario scenario = {}, const std::string& host = "127.0.0.1",
                         std::uint16_t port = 0);
    AirPlayFake(const AirPlayFake&) = delete;
    AirPlayFake& operator=(const AirPlayFake&) = delete;
    ~AirPlayFake();

    bool listening() const { return listen_fd_ >= 0; }
    std::uint16_t port() const { return port_; }
    void set_scenario(AirPlayScenario scenario);
    std::vector<AirPlayRequest> requests() const;
    // Called with each request as it is recorded (from the server's thread).
    void on_request(std::function<void(const AirPlayRequest&)> observer);

private:
    void serve();
    void serve_connection(int fd);
    bool wait_readable(int fd, std::optional<std::chrono::milliseconds> limit);

    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    mutable std::mutex mutex_;
    AirPlayScenario scenario_;
    std::vector<AirPlayRequest> requests_;
    std::function<void(const AirPlayRequest&)> observer_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

} // namespace movanith::test
