#include "cast/discovery/ssdp.hpp"

#include "cast/discovery/device.hpp"
#include "cast/receiver_client.hpp"
#include "platform/net.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <utility>

namespace movanith::discovery {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using boost::system::error_code;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The preferred IPv4 address, unless there is none or it is a loopback one.
asio::ip::address_v4 search_address() {
    const auto preferred = platform::preferred_ipv4_address();
    if (preferred && preferred->to_bytes()[0] != 127) {
        return *preferred;
    }
    return asio::ip::address_v4::any();
}

// A followed location and the host that answered with it.
struct Location {
    std::string url;
    asio::ip::address_v4 host;
};

// Followed locations from the answers that arrive before `deadline`, in arrival order, each once.
asio::awaitable<std::vector<Location>> collect_locations(udp::socket& socket,
                                                         asio::steady_timer::time_point deadline) {
    const std::vector<platform::Ipv4Subnet> subnets = platform::ipv4_subnets();
    std::vector<Location> locations;
    auto buffer = std::make_unique<std::array<char, 65535>>();
    asio::steady_timer timer(socket.get_executor());
    timer.expires_at(deadline);
    for (;;) {
        udp::endpoint sender;
        auto result =
            co_await (socket.async_receive_from(asio::buffer(*buffer), sender, use_tuple) ||
                      timer.async_wait(use_tuple));
        if (result.index() == 1) {
            break; // the window is over
        }
        const auto [ec, size] = std::get<0>(result);
        if (ec) {
            break; // a receive failure ends listening; what was found is kept
        }
        const asio::ip::address_v4 host = sender.address().to_v4();
        auto url = ssdp_followed_location(std::string_view(buffer->data(), size), host, subnets);
        const auto same_host = [&](const Location& l) { return l.host == host; };
        if (url && locations.size() < ssdp_max_locations &&
            static_cast<std::size_t>(std::count_if(locations.begin(), locations.end(), same_host)) <
                ssdp_max_locations_per_host &&
            std::none_of(locations.begin(), locations.end(),
                         [&](const Location& l) { return l.url == *url; })) {
            locations.push_back({std::move(*url), host});
        }
    }
    co_return locations;
}

// The positions of `locations` in the order they are read: every host's first, then every
// host's second, and so on, so that the slots go round the hosts rather than to the first one.
std::vector<std::size_t> reading_order(const std::vector<Location>& locations) {
    std::vector<std::pair<std::size_t, std::size_t>> ranked; // rank within its host, position
    for (std::size_t i = 0; i < locations.size(); ++i) {
        const auto rank =
            std::count_if(locations.begin(), locations.begin() + i,
                          [&](const Location& l) { return l.host == locations[i].host; });
        ranked.emplace_back(static_cast<std::size_t>(rank), i);
    }
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::size_t> order;
    for (const auto& [rank, position] : ranked) {
        order.push_back(position);
    }
    return order;
}

// The descriptions being read: the readers take the next position of `order` in turn.
struct DescriptionReads {
    const http::Client& client;
    const std::vector<Location>& locations;
    std::vector<std::size_t> order;
    asio::steady_timer::time_point deadline;
    std::size_t next = 0;
    std::vector<std::optional<cast::CastDevice>> devices; // by position in `locations`
};

// Reads descriptions until none is left or the deadline passed; each request within the
// client's own limit and the time left.
asio::awaitable<void> read_descriptions(DescriptionReads& reads) {
    while (reads.next < reads.order.size()) {
        const std::size_t position = reads.order[reads.next++];
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            reads.deadline - asio::steady_timer::clock_type::now());
        if (left <= std::chrono::milliseconds(0)) {
            co_return;
        }
        http::ClientOptions options = reads.client.options();
        options.total_timeout = std::min(options.total_timeout.value_or(left), left);
        const http::Client client = reads.client.with_options(options);
        const std::string& location = reads.locations[position].url;
        // The status is not looked at; the description is not cached for control.
        auto response = co_await client.get(location);
        if (!response) {
            continue;
        }
        auto body = co_await response->text();
        if (!body) {
            continue;
        }
        reads.devices[position] =
            new_cast_device(description_friendly_name(*body), cast::CastProtocol::Dlna, location);
    }
}

// Runs `ssdp_parallel_reads` readers on one strand and waits for them all.
asio::awaitable<void> read_all_descriptions(DescriptionReads& reads) {
    const auto strand = asio::make_strand(co_await asio::this_coro::executor);
    using Reader = decltype(asio::co_spawn(strand, read_descriptions(reads), asio::deferred));
    std::vector<Reader> readers;
    for (std::size_t i = 0; i < std::min(ssdp_parallel_reads, reads.order.size()); ++i) {
        readers.push_back(asio::co_spawn(strand, read_descriptions(reads), asio::deferred));
    }
    if (readers.empty()) {
        co_return;
    }
    co_await asio::experimental::make_parallel_group(std::move(readers))
        .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
}

} // namespace

asio::awaitable<util::Result<std::vector<cast::CastDevice>>>
ssdp_discover(std::chrono::milliseconds window) {
    udp::socket socket(co_await asio::this_coro::executor);
    error_code ec;
    socket.open(udp::v4(), ec);
    if (!ec) {
        socket.bind(udp::endpoint(search_address(), 0), ec);
    }
    if (ec) {
        co_return util::fail("bind SSDP socket: " + ec.message());
    }
    const udp::endpoint group(asio::ip::make_address_v4("239.255.255.250"), 1900);
    const auto [send_error, sent] =
        co_await socket.async_send_to(asio::buffer(ssdp_search_message), group, use_tuple);
    if (send_error) {
        co_return util::fail("send SSDP search: " + send_error.message());
    }
    const auto deadline = asio::steady_timer::clock_type::now() + window;
    const std::vector<Location> locations = co_await collect_locations(socket, deadline);
    socket.close(ec);

    auto client = cast::receiver_http_client();
    if (!client) {
        co_return std::unexpected(client.error());
    }
    DescriptionReads reads{**client,
                           locations,
                           reading_order(locations),
                           asio::steady_timer::clock_type::now() + ssdp_descriptions_limit,
                           0,
                           std::vector<std::optional<cast::CastDevice>>(locations.size())};
    co_await read_all_descriptions(reads);
    std::vector<cast::CastDevice> devices;
    for (auto& device : reads.devices) {
        if (device) {
            devices.push_back(std::move(*device));
        }
    }
    co_return devices;
}

} // namespace movanith::discovery
