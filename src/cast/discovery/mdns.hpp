#pragma once

// Chromecast devices and AirPlay receivers found by browsing their mDNS service types: what one
// resolved service becomes as a device record.

#include "cast/discovery/mdns_querier.hpp"
#include "cast/types.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace movanith::discovery {

inline constexpr std::string_view googlecast_service_type = "_googlecast._tcp.local.";
inline constexpr std::string_view airplay_service_type = "_airplay._tcp.local.";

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

// Browses `service_type` for `window` and gives one device per full service name, the latest
// resolution of each; blocking, and empty when the browse cannot be started.
std::vector<cast::CastDevice> browse_mdns_service(MdnsQuerier& querier,
                                                  std::string_view service_type,
                                                  cast::CastProtocol protocol,
                                                  std::chrono::milliseconds window);

// The two blocking jobs; each owns its handle of the querier and drops it when done.
std::vector<cast::CastDevice> browse_googlecast_task(std::shared_ptr<MdnsQuerier> querier,
                                                     std::chrono::milliseconds window);
std::vector<cast::CastDevice> browse_airplay_task(std::shared_ptr<MdnsQuerier> querier,
                                                  std::chrono::milliseconds window);

// One querier, both service types browsed at once on `pool`: the Chromecast devices, then the
// AirPlay receivers. Never fails; what cannot be browsed is missing.
boost::asio::awaitable<std::vector<cast::CastDevice>>
mdns_discover(boost::asio::thread_pool& pool, std::chrono::milliseconds window);

} // namespace movanith::discovery
