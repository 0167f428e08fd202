#pragma once

// The machine's own addresses, as the LAN address and discovery need them. Both follow the
// network namespace of the calling process and are worked out anew at every call.

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include <optional>
#include <vector>

namespace movanith::platform {

// Every unicast address of every interface, IPv4 and IPv6, interfaces in the system's order
// (by index) and each interface's addresses in the order listed; empty when unlistable.
std::vector<boost::asio::ip::address> interface_addresses();

// The first IPv4 address, in interface order, of an interface that carries a default route
// (destination 0.0.0.0/0); nothing without such a route or when the tables cannot be read.
std::optional<boost::asio::ip::address_v4> preferred_ipv4_address();

// The first IPv4 address of every interface that is up and multicast-capable, in interface
// order; empty when unlistable.
std::vector<boost::asio::ip::address_v4> multicast_ipv4_interfaces();

// One IPv4 address of an interface with the length of its network prefix.
struct Ipv4Subnet {
    unsigned interface_index = 0;
    boost::asio::ip::address_v4 address;
    unsigned prefix_length = 32;

    bool operator==(const Ipv4Subnet&) const = default;
};

// Every IPv4 address of every interface with its prefix, in interface order; empty when
// unlistable.
std::vector<Ipv4Subnet> ipv4_subnets();

} // namespace movanith::platform
