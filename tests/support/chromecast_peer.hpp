#pragma once

// The Cast v2 receiver of tests/peers (node + castv2) as a child process on loopback (or an
// address of a network namespace), with the JSON lines it logs collected as they arrive.

#include "platform/process.hpp"
#include "util/error.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace movanith::test {

struct ChromecastPeerOptions {
    std::string state = "none"; // none, idle, playing, other
    nlohmann::json override = nlohmann::json::object();
    bool fetch = false;
    std::string host = "127.0.0.1";
    std::string netns = {}; // run inside this network namespace; empty: this process's
};

class ChromecastPeer {
public:
    // Starts the receiver and waits for it to listen.
    static util::Result<std::unique_ptr<ChromecastPeer>>
    start(const ChromecastPeerOptions& options);
    ~ChromecastPeer();

    std::uint16_t port() const { return port_; }

    // Every event logged so far.
    std::vector<nlohmann::json> events() const;
    // The "message" events so far.
    std::vector<nlohmann::json> messages() const;
    // Waits until the events satisfy `done` (or the receiver ends or `limit` passes).
    bool wait_until(const std::function<bool(const std::vector<nlohmann::json>&)>& done,
                    std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
    // Waits for `count` ended sender connections.
    bool wait_closed(std::size_t count = 1) const;

private:
    ChromecastPeer() = default;
    void read_lines(platform::UniqueFd out);

    std::optional<platform::ChildProcess> child_;
    std::thread reader_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<nlohmann::json> events_;
    bool ended_ = false;
    std::uint16_t port_ = 0;
};

// The receiver's key and self-signed certificate, made once per test binary with openssl.
struct PeerCertificate {
    std::string cert;
    std::string key;
};
util::Result<PeerCertificate> peer_certificate();

} // namespace movanith::test
