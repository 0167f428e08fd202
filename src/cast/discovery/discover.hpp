#pragma once

// One discovery window: the renderers found by SSDP and the Chromecast and AirPlay receivers
// found by mDNS, as one list without repeats and without this machine's own services.

#include "cast/types.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <optional>
#include <vector>

namespace movanith::discovery {

// The host of a device's address when it is an IP address: for DLNA the host of the description
// URL (an IPv6 literal without its brackets), for the others the host of "host:port". Nothing
// for a host name or an address that does not parse.
std::optional<boost::asio::ip::address> device_host_address(const cast::CastDevice& device);

// The SSDP list, then the mDNS list; of devices sharing an id the first is kept; a device whose
// host address is one of `own` is dropped. The order is otherwise kept.
std::vector<cast::CastDevice> merge_receivers(std::vector<cast::CastDevice> ssdp,
                                              std::vector<cast::CastDevice> mdns,
                                              const std::vector<boost::asio::ip::address>& own);

// Searches SSDP and mDNS at once for `window` and gives the merged list: renderers, then
// Chromecast devices, then AirPlay receivers. Never fails; a failed search contributes nothing.
boost::asio::awaitable<std::vector<cast::CastDevice>>
discover_receivers(boost::asio::thread_pool& pool, std::chrono::milliseconds window);

} // namespace movanith::discovery
