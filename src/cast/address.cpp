/*
 * Splits receiver texts into host and port, and checks IP addresses against subnets by comparing
 * masked 32-bit values. The device parser builds on the host and port splitter, which hands the
 * port to the 16-bit reader. Both subnet checks share one mask helper. The functions keep no state
 * and can be called in any order.
 */
#include "cast/address.hpp"

#include "util/numbers.hpp"

#include <algorithm>
#include <limits>

namespace movanith::cast {

std::optional<std::uint16_t> parse_u16(std::string_view text) {
    // parse_u64 would also take a '-' sign (and refuse it); only '+' and digits are read here.
    if (text.empty() || text.front() == '-') {
        return std::nullopt;
    }
    const auto value = util::parse_u64(text);
    if (!value || *value > std::numeric_limits<std::uint16_t>::max()) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(*value);
}

std::optional<HostPort> parse_host_port(std::string_view text) {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    // With the colon in last place this substring is empty, which parse_u16 refuses, so "tv:"
    // gives nothing.
    const auto port = parse_u16(text.substr(colon + 1));
    if (!port) {
        return std::nullopt;
    }
    return HostPort{std::string(text.substr(0, colon)), *port};
}

std::expected<HostPort, CastError> parse_device_address(const CastDevice& device) {
    auto parsed = parse_host_port(device.address);
    if (!parsed) {
        return std::unexpected(CastError::protocol("bad address: " + device.address));
    }
    return std::move(*parsed);
}

namespace {

std::uint32_t network_mask(unsigned prefix_length) {
    // Shifting a 32-bit value by 32 is undefined, so length 0 is answered apart; lengths above 32
    // count as 32. Length 24 shifts by 8 and gives 0xFFFFFF00.
    return prefix_length == 0 ? 0 : ~std::uint32_t{0} << (32 - std::min(prefix_length, 32u));
}

} // namespace

bool on_subnet(const boost::asio::ip::address_v4& address, const platform::Ipv4Subnet& subnet) {
    const std::uint32_t mask = network_mask(subnet.prefix_length);
    return (address.to_uint() & mask) == (subnet.address.to_uint() & mask);
}

bool receiver_address_usable(const boost::asio::ip::address& address,
                             std::span<const platform::Ipv4Subnet> subnets) {
    if (address.is_v6()) {
        const auto v6 = address.to_v6();
        return !v6.is_unspecified() && !v6.is_loopback() && !v6.is_multicast();
    }
    const std::uint32_t value = address.to_v4().to_uint();
    const std::uint32_t first = value >> 24;
    if (first == 0 || first == 127 || address.is_multicast() || value == 0xFFFFFFFFu) {
        return false;
    }
    for (const platform::Ipv4Subnet& subnet : subnets) {
        const std::uint32_t mask = network_mask(subnet.prefix_length);
        if (subnet.prefix_length <= 30 && value == ((subnet.address.to_uint() & mask) | ~mask)) {
            return false;
        }
    }
    return true;
}

} // namespace movanith::cast
