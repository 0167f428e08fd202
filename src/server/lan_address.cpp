/*
 * Joins the port of the server's record with an address picked from two system queries. The
 * preferred address wins if it passes the reachability test, then the first interface address that
 * is IPv4 and passes it, then loopback. The record is read once, under a shared lock, and not
 * touched again after the queries start.
 */
#include "server/lan_address.hpp"

#include "platform/net.hpp"

namespace movanith::server {
namespace {

namespace ip = boost::asio::ip;

// Only the first byte is looked at: 0.x and 127.x never reach another machine, everything
// else (link-local included) may.
bool reachable(const ip::address_v4& address) {
    // The bytes are in network order, so index 0 is the leading number: 192 for 192.168.1.5.
    const auto first = address.to_bytes()[0];
    return first != 0 && first != 127;
}

ip::address_v4 choose_address(const LanAddressQueries& queries) {
    // Both queries run first, in this order, whatever the first one answers.
    const auto addresses =
        queries.interface_addresses ? queries.interface_addresses() : std::vector<ip::address>{};
    // A query left unset counts as no answer; calling an empty std::function would throw.
    const auto preferred =
        queries.preferred_ipv4_address ? queries.preferred_ipv4_address() : std::nullopt;
    if (preferred && reachable(*preferred)) {
        return *preferred;
    }
    for (const ip::address& address : addresses) {
        // The family is tested first because to_v4 throws on an IPv6 address.
        if (address.is_v4() && reachable(address.to_v4())) {
            return address.to_v4();
        }
    }
    return ip::address_v4::loopback();
}

} // namespace

std::string LanSocketAddress::to_string() const {
    return address.to_string() + ":" + std::to_string(port);
}

LanAddressQueries system_lan_address_queries() {
    return {platform::interface_addresses, platform::preferred_ipv4_address};
}

std::optional<std::pair<LanSocketAddress, LanCapabilities>>
resolve_lan_server_addr(const ServerControl& control, const LanAddressQueries& queries) {
    std::uint16_t port = 0;
    LanCapabilities capabilities;
    {
        std::shared_lock lock(control.server_info_mutex);
        if (!control.server_info) {
            return std::nullopt;
        }
        // Copied out rather than referenced, since the record may be cleared as soon as the lock
        // is gone.
        port = control.server_info->bound_port;
        capabilities = control.server_info->server_capabilities;
    }
    return std::pair{LanSocketAddress{choose_address(queries), port}, std::move(capabilities)};
}

std::optional<LanSocketAddress> lan_server_addr(const ServerControl& control,
                                                const LanAddressQueries& queries) {
    auto resolved = resolve_lan_server_addr(control, queries);
    if (!resolved) {
        return std::nullopt;
    }
    return resolved->first;
}

} // namespace movanith::server
