#pragma once

// SSDP discovery of UPnP media renderers: one M-SEARCH to the multicast group, the answers'
// LOCATION headers collected for one window, then the descriptions read for their names, a few at
// a time and all within one limit.

#include "cast/types.hpp"
#include "platform/net.hpp"
#include "util/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace movanith::discovery {

// The search for media renderers, 127 bytes.
inline constexpr std::string_view ssdp_search_message =
    "M-SEARCH * HTTP/1.1\r\n"
    "Host:239.255.255.250:1900\r\n"
    "Man:\"ssdp:discover\"\r\n"
    "ST: urn:schemas-upnp-org:device:MediaRenderer:1\r\n"
    "MX: 3\r\n"
    "\r\n";

// Distinct locations read per discovery, and per answering host; later ones are ignored (a flood
// cannot make one discovery read thousands of descriptions, nor one host crowd out the others).
inline constexpr std::size_t ssdp_max_locations = 32;
inline constexpr std::size_t ssdp_max_locations_per_host = 8;

// Descriptions read at once, and how long reading them may take in all once listening ended.
// Each request keeps the receiver client's own limit; without a limit over the whole phase one
// host trickling its descriptions would hold a discovery for as many limits as it has locations.
inline constexpr std::size_t ssdp_parallel_reads = 8;
inline constexpr std::chrono::milliseconds ssdp_descriptions_limit{10'000};

// The LOCATION of a search answer: valid UTF-8, the head before the first empty line split at
// CR LF, a status line whose second space-separated field is 200, then the first header whose
// trimmed name is "location" (ASCII case ignored), its value trimmed. Nothing for anything else.
std::optional<std::string> ssdp_reply_location(std::string_view datagram);

// The location of an answer from `sender` that discovery follows: only one whose host is the
// sender's own address written as an IPv4 literal, and only from a sender a renderer can have
// (receiver_address_usable, with the machine's `subnets`). Anything else would make discovery
// fetch a URL of the sender's choosing on another host, loopback or a name.
std::optional<std::string> ssdp_followed_location(std::string_view datagram,
                                                  const boost::asio::ip::address_v4& sender,
                                                  std::span<const platform::Ipv4Subnet> subnets);

// Searches for `window` after the message was sent, keeping the followed locations of the
// answers, then reads the descriptions, each host's first ones first, until all are read or
// `ssdp_descriptions_limit` passed; a description not read by then is left out. Renderers are
// listed in the order their answers came. Fails only when the socket cannot be bound, the message
// cannot be sent or the client cannot be made; unreadable renderers are left out.
boost::asio::awaitable<util::Result<std::vector<cast::CastDevice>>>
ssdp_discover(std::chrono::milliseconds window);

} // namespace movanith::discovery
