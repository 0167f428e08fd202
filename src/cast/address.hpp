#pragma once

// Receiver addresses written as "host:port": Chromecast and AirPlay devices are recorded that way,
// and discovery reads them back to tell the machine's own services apart.

#include "cast/error.hpp"
#include "cast/types.hpp"

#include <cstdint>
#include <expected>
#include <optional>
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

} // namespace movanith::cast
