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

} // namespace movanith::platform
