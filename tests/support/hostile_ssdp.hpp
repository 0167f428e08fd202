#pragma once

// A home network with one hostile renderer, for discovery under attack: namespaces `host` (where
// discovery runs, its default route through the peer) and `peer`, joined by a veth pair. In the
// peer, an honest renderer at "<subnet>.2" answers the search with its description, and a hostile
// host at "<subnet>.3" answers first, with many locations at its own address whose descriptions
// it trickles a byte a second and never ends.

#include "support/http_client.hpp"
#include "support/lan_harness.hpp"
#include "support/netns.hpp"
#include "support/scripted_server.hpp"
#include "support/ssdp_responder.hpp"
#include "util/error.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace movanith::test {

// A UDP socket in namespace `netns` bound to `address` (any port), from which a test answers as
// another host of that namespace; closed with the object.
class UdpSender {
public:
    UdpSender(const std::string& netns, const std::string& address);
    ~UdpSender();
    UdpSender(const UdpSender&) = delete;
    UdpSender& operator=(const UdpSender&) = delete;
    bool ready() const { return fd_ >= 0; }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

struct HostileSsdpOptions {
    std::string subnet = "10.77.5";
    std::size_t hostile_locations = 32;
    std::string honest_name = "Honest renderer";
};

class HostileSsdpNetwork {
public:
    static util::Result<std::unique_ptr<HostileSsdpNetwork>>
    start(const HostileSsdpOptions& options);
    ~HostileSsdpNetwork();

    const Netns& host() const { return nets_->host; }
    const std::string& honest_location() const { return honest_location_; }
    // Description requests the hostile host has read so far.
    std::size_t hostile_requests() const { return hostile_->requests().size(); }

    // The LAN harness in the host namespace, its data and log under `dir`.
    std::optional<LanHarness> start_harness(const std::filesystem::path& dir) const;
    // GET /api/devices of that harness, with its control capability; nothing when no whole
    // reply came within `timeout`.
    std::optional<HttpReply> list_devices(const LanHarness& harness,
                                          std::chrono::milliseconds timeout) const;

private:
    HostileSsdpNetwork() = default;

    std::optional<LinkedNetns> nets_;
    std::unique_ptr<ScriptedServer> honest_;
    std::unique_ptr<ScriptedServer> hostile_;
    std::unique_ptr<UdpSender> hostile_sender_;
    std::unique_ptr<SsdpResponder> responder_;
    std::string honest_location_;
};

// A response whose answers are all named through a chain of compression pointers: after the
// question "h.local" at offset 12, a record of an unknown type holds `chain` pointers, the first
// to the question's name and each other to the one before; then come `records` empty TXT records,
// each named by a pointer to the chain's last pointer, so that each name follows `chain` + 1
// pointers.
std::vector<std::uint8_t> dns_pointer_chain_response(std::size_t chain, std::size_t records);

} // namespace movanith::test
