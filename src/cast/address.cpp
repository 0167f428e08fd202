#include "cast/address.hpp"

#include "util/numbers.hpp"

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

} // namespace movanith::cast
