/*
 * Searches for receivers over SSDP and mDNS at the same time and merges the results into one list.
 * discover_receivers runs both searches, then passes their devices with this machine's interface
 * addresses to merge_receivers, which drops repeated ids and devices hosted on this machine.
 */
#include "cast/discovery/discover.hpp"

#include "cast/address.hpp"
#include "cast/discovery/mdns.hpp"
#include "cast/discovery/ssdp.hpp"
#include "platform/net.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <set>
#include <string>

namespace movanith::discovery {

namespace ip = boost::asio::ip;

std::optional<ip::address> device_host_address(const cast::CastDevice& device) {
    std::string host;
    if (device.protocol == cast::CastProtocol::Dlna) {
        const auto url = boost::urls::parse_uri(device.address);
        if (!url) {
            return std::nullopt;
        }
        host = url->host_address();
    } else {
        const auto host_port = cast::parse_host_port(device.address);
        if (!host_port) {
            return std::nullopt;
        }
        host = host_port->host;
    }
    boost::system::error_code error;
    // Only literal addresses parse; no name lookup is made. A device given by host name yields
    // nullopt, so the merge cannot recognise it as local and keeps it.
    const ip::address address = ip::make_address(host, error);
    if (error) {
        return std::nullopt;
    }
    return address;
}

std::vector<cast::CastDevice> merge_receivers(std::vector<cast::CastDevice> ssdp,
                                              std::vector<cast::CastDevice> mdns,
                                              const std::vector<ip::address>& own) {
    ssdp.insert(ssdp.end(), std::make_move_iterator(mdns.begin()),
                std::make_move_iterator(mdns.end()));
    std::vector<cast::CastDevice> merged;
    std::set<std::string> seen;
    for (cast::CastDevice& device : ssdp) {
        // SSDP devices come first, so on equal ids theirs wins. Ids start with the protocol, so
        // one address found under two protocols stays as two devices.
        if (!seen.insert(device.id).second) {
            continue;
        }
        const auto host = device_host_address(device);
        if (host && std::find(own.begin(), own.end(), *host) != own.end()) {
            continue;
        }
        merged.push_back(std::move(device));
    }
    return merged;
}

boost::asio::awaitable<std::vector<cast::CastDevice>>
discover_receivers(boost::asio::thread_pool& pool, std::chrono::milliseconds window) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto ssdp = ssdp_discover(window);
    auto mdns = mdns_discover(pool, window);
    // Neither search starts until awaited; joined with && they run concurrently, so their windows
    // overlap instead of adding up.
    auto [renderers, receivers] = co_await (std::move(ssdp) && std::move(mdns));
    // A failed SSDP search counts as an empty list, so the mDNS receivers are still returned.
    co_return merge_receivers(renderers ? std::move(*renderers) : std::vector<cast::CastDevice>{},
                              std::move(receivers), platform::interface_addresses());
}

} // namespace movanith::discovery
