#pragma once

// What the mDNS browser takes from a datagram: only a response from a source on the subnet of
// the interface it arrived on (RFC 6762 §11: anything else comes from off the link and can be
// anyone), and of its address records only those a receiver can have. Free of sockets, so that
// a fuzz target builds it alone.

#include "cast/discovery/dns_message.hpp"
#include "platform/net.hpp"

#include <boost/asio/ip/address_v4.hpp>

#include <cstdint>
#include <optional>
#include <span>

namespace movanith::discovery {

// The datagram as a standard query's answer without an error code (our own queries come back
// too), when `source` lies on one of `arrival` (the subnets of the interface it came in on); its
// A and AAAA records whose address is not receiver_address_usable are left out. Nothing for
// anything else.
std::optional<DnsMessage> accepted_mdns_response(std::span<const std::uint8_t> datagram,
                                                 const boost::asio::ip::address_v4& source,
                                                 std::span<const platform::Ipv4Subnet> arrival);

} // namespace movanith::discovery
