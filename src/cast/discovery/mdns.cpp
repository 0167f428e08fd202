/*
 * Browses the Chromecast and AirPlay service types through one shared querier and turns resolved
 * services into device records. mdns_discover starts the querier and runs two blocking jobs on the
 * pool; each waits in browse_mdns_service until the deadline and passes every service through
 * resolved_device, which picks an IPv4 address and a name. Results are joined only after both jobs
 * have finished. The querier's destructor joins a thread, so the last handle is released on the
 * pool and not in the coroutine.
 */
#include "cast/discovery/mdns.hpp"

#include "cast/discovery/device.hpp"
#include "util/numbers.hpp"
#include "util/run_blocking.hpp"
#include "util/text.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>

namespace movanith::discovery {

namespace ip = boost::asio::ip;

// "Living Room._airplay._tcp.local." gives "Living Room". Without "._" find returns npos, and
// substr then takes the whole text.
std::string instance_label(std::string_view full_name) {
    return std::string(full_name.substr(0, full_name.find("._")));
}

std::optional<ip::address_v4> choose_ipv4_address(const std::vector<ip::address>& addresses) {
    std::vector<ip::address_v4> v4;
    for (const ip::address& address : addresses) {
        if (address.is_v4() && std::find(v4.begin(), v4.end(), address.to_v4()) == v4.end()) {
            v4.push_back(address.to_v4());
        }
    }
    if (v4.empty()) {
        return std::nullopt;
    }
    // The upper 16 bits of the address: 0xa9 is 169 and 0xfe is 254.
    const auto link_local = [](const ip::address_v4& a) { return (a.to_uint() >> 16) == 0xa9fe; };
    std::stable_sort(v4.begin(), v4.end(),
                     [](const auto& a, const auto& b) { return a.to_uint() < b.to_uint(); });
    // Must be the stable form, which keeps the ascending order inside both groups; otherwise
    // front() need not be the lowest.
    std::stable_partition(v4.begin(), v4.end(),
                          [&](const ip::address_v4& a) { return !link_local(a); });
    return v4.front();
}

std::map<std::string, std::string> txt_map(const std::vector<TxtEntry>& txt) {
    std::map<std::string, std::string> map;
    for (const TxtEntry& entry : txt) {
        // Assignment through [] makes a repeated key overwrite the earlier value, also when the
        // later one is empty.
        map[ascii_lowercase(entry.key)] =
            entry.value && util::is_valid_utf8(*entry.value) ? *entry.value : std::string();
    }
    return map;
}

std::optional<cast::CastDevice> resolved_device(const ResolvedService& service,
                                                cast::CastProtocol protocol) {
    const auto address = choose_ipv4_address(service.addresses);
    if (!address) {
        return std::nullopt;
    }
    std::string name = instance_label(service.full_name);
    if (protocol == cast::CastProtocol::Chromecast) {
        const auto txt = txt_map(service.txt);
        // The lower-case lookup works for any spelling of the key because txt_map folds the keys.
        if (const auto fn = txt.find("fn"); fn != txt.end()) {
            name = fn->second;
        }
    }
    auto device = new_cast_device(std::move(name), protocol,
                                  address->to_string() + ":" + util::format_uint(service.port));
    if (protocol == cast::CastProtocol::AirPlay) {
        device.capabilities.volume = false;
    }
    return device;
}

std::vector<cast::CastDevice> browse_mdns_service(MdnsQuerier& querier,
                                                  std::string_view service_type,
                                                  cast::CastProtocol protocol,
                                                  std::chrono::milliseconds window) {
    auto browse = querier.browse(service_type);
    if (!browse) {
        return {};
    }
    // Fixed once before the loop, so services that keep arriving do not extend the window.
    const auto deadline = std::chrono::steady_clock::now() + window;
    std::map<std::string, cast::CastDevice> devices;
    // next() gives nothing when the deadline passes or the querier is shut down; both end the
    // browse with what was found so far.
    while (auto service = (*browse)->next(deadline)) {
        if (auto device = resolved_device(*service, protocol)) {
            // A service reported again with new data replaces its earlier device. A resolution
            // without an IPv4 address is skipped and leaves the earlier device in place.
            devices.insert_or_assign(service->full_name, std::move(*device));
        }
    }
    std::vector<cast::CastDevice> list;
    // The map yields the devices sorted by full service name, so the list order does not follow
    // the order of answers.
    for (auto& [name, device] : devices) {
        list.push_back(std::move(device));
    }
    return list;
}

std::vector<cast::CastDevice> browse_googlecast_task(std::shared_ptr<MdnsQuerier> querier,
                                                     std::chrono::milliseconds window) {
    auto devices = browse_mdns_service(*querier, googlecast_service_type,
                                       cast::CastProtocol::Chromecast, window);
    // The browse inside the call has already released its own handle, so after this reset the
    // finished job no longer keeps the querier alive.
    querier.reset();
    return devices;
}

std::vector<cast::CastDevice> browse_airplay_task(std::shared_ptr<MdnsQuerier> querier,
                                                  std::chrono::milliseconds window) {
    auto devices =
        browse_mdns_service(*querier, airplay_service_type, cast::CastProtocol::AirPlay, window);
    querier.reset();
    return devices;
}

boost::asio::awaitable<std::vector<cast::CastDevice>>
mdns_discover(boost::asio::thread_pool& pool, std::chrono::milliseconds window) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto querier = start_mdns_querier();
    if (!querier) {
        co_return std::vector<cast::CastDevice>{};
    }
    // Named first: g++ 12 mishandles lambda temporaries inside a co_await expression.
    auto chromecast_job = [querier = *querier, window]() mutable {
        // Each job owns a copy of the handle; the lambda is mutable so that it can move that copy
        // into the task instead of keeping a second one.
        return browse_googlecast_task(std::move(querier), window);
    };
    auto airplay_job = [querier = *querier, window]() mutable {
        return browse_airplay_task(std::move(querier), window);
    };
    auto chromecast = util::run_blocking(pool, std::move(chromecast_job));
    auto airplay = util::run_blocking(pool, std::move(airplay_job));
    // && waits for both jobs together, so with two free pool threads the search takes about one
    // window and not two.
    auto [chromecast_found, airplay_found] = co_await (std::move(chromecast) && std::move(airplay));
    // Asked, not awaited: the querier's thread is joined on the pool once it has ended.
    (*querier)->shutdown();
    // The handle is moved, not copied: a copy left in the coroutine could be the last one and
    // would join the thread there.
    boost::asio::post(pool, [last = std::move(*querier)]() mutable { last.reset(); });

    // A job that gave no result is skipped, and the other's devices are still returned.
    std::vector<cast::CastDevice> devices;
    if (chromecast_found) {
        devices = std::move(*chromecast_found);
    }
    if (airplay_found) {
        devices.insert(devices.end(), std::make_move_iterator(airplay_found->begin()),
                       std::make_move_iterator(airplay_found->end()));
    }
    co_return devices;
}

} // namespace movanith::discovery
