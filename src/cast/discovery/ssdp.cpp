#include "cast/discovery/ssdp.hpp"

#include "cast/discovery/device.hpp"
#include "cast/receiver_client.hpp"
#include "platform/net.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <memory>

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

// Followed locations from the answers that arrive before `deadline`, in arrival order, each once.
asio::awaitable<std::vector<std::string>>
collect_locations(udp::socket& socket, asio::steady_timer::time_point deadline) {
    const std::vector<platform::Ipv4Subnet> subnets = platform::ipv4_subnets();
    std::vector<std::string> locations;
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
        auto location = ssdp_followed_location(std::string_view(buffer->data(), size),
                                               sender.address().to_v4(), subnets);
        if (location && locations.size() < ssdp_max_locations &&
            std::find(locations.begin(), locations.end(), *location) == locations.end()) {
            locations.push_back(std::move(*location));
        }
    }
    co_return locations;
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
    const std::vector<std::string> locations = co_await collect_locations(socket, deadline);
    socket.close(ec);

    auto client = cast::receiver_http_client();
    if (!client) {
        co_return std::unexpected(client.error());
    }
    std::vector<cast::CastDevice> devices;
    for (const std::string& location : locations) {
        // The status is not looked at; the description is not cached for control.
        auto response = co_await (*client)->get(location);
        if (!response) {
            continue;
        }
        auto body = co_await response->text();
        if (!body) {
            continue;
        }
        devices.push_back(
            new_cast_device(description_friendly_name(*body), cast::CastProtocol::Dlna, location));
    }
    co_return devices;
}

} // namespace movanith::discovery
