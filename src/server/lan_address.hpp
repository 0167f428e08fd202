#pragma once

// The address at which phones and TVs reach the running LAN server: an IPv4 address of this
// machine on the local network with the server's port, worked out anew at every call.

#include "server/state.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace movanith::server {

struct LanSocketAddress {
    boost::asio::ip::address_v4 address;
    std::uint16_t port = 0;

    // "a.b.c.d:port"
    std::string to_string() const;
    friend bool operator==(const LanSocketAddress&, const LanSocketAddress&) = default;
};

// The two system queries the choice rests on; tests put their own in.
struct LanAddressQueries {
    std::function<std::vector<boost::asio::ip::address>()> interface_addresses;
    std::function<std::optional<boost::asio::ip::address_v4>()> preferred_ipv4_address;
};

// The queries of src/platform/net.hpp.
LanAddressQueries system_lan_address_queries();

// Nothing while no LAN server runs (and then no query is made); otherwise the chosen address
// with the server's port and a copy of its capabilities. The server's lock is released before
// the queries run, so a slow query never holds up a start or a shutdown. Never fails: without a
// usable address the answer is 127.0.0.1.
std::optional<std::pair<LanSocketAddress, LanCapabilities>>
resolve_lan_server_addr(const ServerControl& control,
                        const LanAddressQueries& queries = system_lan_address_queries());

// The same without the capabilities.
std::optional<LanSocketAddress>
lan_server_addr(const ServerControl& control,
                const LanAddressQueries& queries = system_lan_address_queries());

} // namespace movanith::server
