#pragma once

// The receivers of a living room, for end-to-end tests of casting: two network namespaces, the
// host (A, where Movanith runs) and the peer (B), joined by a veth pair with A's default route
// through B. In B: Debian's gmediarender, the Cast v2 receiver of tests/peers and two AirPlay
// fakes, one of which answers 403 as a receiver that wants pairing, all announced by mDNS
// (python3-zeroconf) but gmediarender, which answers SSDP itself. Everything is stopped and
// both namespaces removed by the destructor; namespaces of a test process that died are removed
// by the next one (support/netns).

#include "support/chromecast_peer.hpp"
#include "support/netns.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace movanith::test {

struct CastPeersOptions {
    std::string subnet = "10.77.9"; // A gets ".1", B ".2"
    std::filesystem::path log_dir;  // the peers' own output; created when absent
    std::string name_suffix;        // appended to every receiver's name
};

// A peer program kept running in B.
struct PeerProcess;

class CastPeers {
public:
    // Everything up and listening, or the first failure (what was started is stopped again).
    static util::Result<std::unique_ptr<CastPeers>> start(const CastPeersOptions& options);
    ~CastPeers();

    const Netns& host() const { return nets_->host; }
    const Netns& peer() const { return nets_->peer; }
    const std::string& host_address() const { return nets_->link.a.address; }
    const std::string& peer_address() const { return nets_->link.b.address; }

    std::string renderer_name;
    std::uint16_t renderer_port = 49494;
    std::string chromecast_name;
    std::uint16_t chromecast_port = 0;
    std::string airplay_name;
    std::uint16_t airplay_port = 0;
    std::string locked_airplay_name; // answers 403 to everything
    std::uint16_t locked_airplay_port = 0;

    ChromecastPeer& chromecast() { return *chromecast_; }

    // The whole setup as one JSON object: namespaces, addresses, names and ports.
    util::Json describe() const;

private:
    CastPeers() = default;
    util::Status start_peers(const CastPeersOptions& options);

    std::optional<LinkedNetns> nets_;
    std::vector<std::unique_ptr<PeerProcess>> processes_;
    std::unique_ptr<ChromecastPeer> chromecast_;
};

} // namespace movanith::test
