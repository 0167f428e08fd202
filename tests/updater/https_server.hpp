#pragma once

// An HTTPS server for updater tests on 127.0.0.1 (port 0), on a thread of its own. Each path
// answers as scripted: status, header fields as written, body with a length, chunked, until close
// or as raw bytes; delays, drips, stalls, early closes. Every request is recorded.

#include "test_pki.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace movanith::test {

struct TestResponse {
    unsigned status = 200;
    std::vector<std::pair<std::string, std::string>> headers; // written in this order
    std::string body;
    // Extra body bytes ('x') after `body`, made while writing (for bodies too large to hold).
    std::uint64_t generated_bytes = 0;

    enum class Framing {
        Length,  // Content-Length added, unless `headers` hold one
        Chunked, // Transfer-Encoding: chunked, pieces of `chunk_size`
        Close,   // no length: the body ends when the connection closes
        Raw,     // `raw` is written as the whole reply, nothing added
    };
    Framing framing = Framing::Length;
    std::size_t chunk_size = 4096;
    std::string raw;

    std::chrono::milliseconds head_delay{0};    // before anything is written
    std::chrono::milliseconds drip_interval{0}; // body written `drip_bytes` at a time
    std::size_t drip_bytes = 1;
    bool stall_after_head = false;            // then nothing more until the client goes away
    std::optional<std::uint64_t> close_after; // body bytes, then TCP closed without a TLS close

    static TestResponse redirect(std::string location, unsigned status = 302) {
        TestResponse r;
        r.status = status;
        r.headers = {{"Location", std::move(location)}};
        return r;
    }
};

struct RecordedRequest {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;

    // The first value of a header (any letter case), or null.
    const std::string* header(std::string_view name) const;
};

class TestHttpsServer {
public:
    // On 127.0.0.1:`port` (0: any free port).
    explicit TestHttpsServer(const TestCertificate& certificate, std::uint16_t port = 0);
    TestHttpsServer(const TestHttpsServer&) = delete;
    TestHttpsServer& operator=(const TestHttpsServer&) = delete;
    ~TestHttpsServer();

    // What the request target `path` answers (unknown targets: 404).
    void set(const std::string& path, TestResponse response);

    std::uint16_t port() const;
    // "https://<host>:<port><path>"
    std::string url(std::string_view path, std::string_view host = "127.0.0.1") const;

    std::vector<RecordedRequest> requests() const;
    std::size_t request_count(std::string_view target) const;
    // Body bytes written so far for `path`, over all requests.
    std::uint64_t body_bytes_sent(const std::string& path) const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

} // namespace movanith::test
