#pragma once

// Receiver addresses written as "host:port": Chromecast and AirPlay devices are recorded that way,
// and discovery reads them back to tell the machine's own services apart.

#include "cast/error.hpp"
#include "cast/types.hpp"
#include "platform/net.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace movanith::cast {

struct HostPort {
    std::string host; // may be empty
    std::uint16_t port = 0;

    bool operator==(const HostPort&) const = default;
};

// A decimal number of at most 65535: digits with an optional leading '+', nothing else.
std::optional<std::uint16_t> parse_u16(std::string_view text);

// Split at the first ':'; the rest is a decimal port (digits, an optional leading '+', at most
// 65535). Neither part is trimmed; a text without ':' gives nothing.
std::optional<HostPort> parse_host_port(std::string_view text);

// The device's address split as above; otherwise `protocol` "bad address: " + the address.
std::expected<HostPort, CastError> parse_device_address(const CastDevice& device);

// Whether `address` lies in the subnet's network.
bool on_subnet(const boost::asio::ip::address_v4& address, const platform::Ipv4Subnet& subnet);

// Whether a receiver can be at `address`: not unspecified (0.0.0.0/8, ::), not loopback
// (127.0.0.0/8, ::1), not multicast, not the limited broadcast 255.255.255.255 and not the
// broadcast address of one of `subnets` (of those with room for hosts).
bool receiver_address_usable(const boost::asio::ip::address& address,
                             std::span<const platform::Ipv4Subnet> subnets);

} // namespace movanith::cast
