#pragma once

// Chromecast devices and AirPlay receivers found by browsing their mDNS service types: what one
// resolved service becomes as a device record.

#include "cast/discovery/dns_message.hpp"
#include "cast/types.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace movanith::discovery {

inline constexpr std::string_view googlecast_service_type = "_googlecast._tcp.local.";
inline constexpr std::string_view airplay_service_type = "_airplay._tcp.local.";

// A service once its SRV, TXT and at least one address are known.
struct ResolvedService {
    std::string full_name; // e.g. "Living Room._airplay._tcp.local."
    std::uint16_t port = 0;
    std::vector<boost::asio::ip::address> addresses;
    std::vector<TxtEntry> txt; // in the order received

    bool operator==(const ResolvedService&) const = default;
};

// The full name up to the first "._"; the whole name when it has none.
std::string instance_label(std::string_view full_name);

// The lowest IPv4 address that is not link-local (169.254.0.0/16), else the lowest link-local
// one; IPv6 addresses are not considered; nothing without an IPv4 address.
std::optional<boost::asio::ip::address_v4>
choose_ipv4_address(const std::vector<boost::asio::ip::address>& addresses);

// Keys lower-cased (ASCII); a value that is absent or not UTF-8 reads as ""; a later key wins.
std::map<std::string, std::string> txt_map(const std::vector<TxtEntry>& txt);

// The device a resolved service stands for: a Chromecast named by its fn when present (even
// empty), anything else by its instance label; "a.b.c.d:port"; AirPlay without volume. Nothing
// when the service has no IPv4 address.
std::optional<cast::CastDevice> resolved_device(const ResolvedService& service,
                                                cast::CastProtocol protocol);

} // namespace movanith::discovery
