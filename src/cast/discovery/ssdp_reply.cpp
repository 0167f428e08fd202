// The SSDP answer parser, kept apart from the socket code so that it builds without Asio.

#include "cast/address.hpp"
#include "cast/discovery/ssdp.hpp"
#include "http/message.hpp"
#include "util/text.hpp"

#include <boost/url/parse.hpp>

namespace movanith::discovery {

// Turns a raw search answer into a URL worth fetching, in two layers: one pulls the location
// header out of the datagram as text, the other wraps it and ties the result to the address that
// sent it. Both work only on their arguments and give nothing at the first check that fails.
std::optional<std::string> ssdp_reply_location(std::string_view datagram) {
    if (!util::is_valid_utf8(datagram)) {
        return std::nullopt;
    }
    // Without an empty line the search gives npos and the whole datagram counts as the head.
    std::string_view head = datagram.substr(0, datagram.find("\r\n\r\n"));
    const std::size_t first_end = head.find("\r\n");
    const std::string_view status_line = head.substr(0, first_end);
    const std::size_t space = status_line.find(' ');
    if (space == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view rest = status_line.substr(space + 1);
    // "HTTP/1.1 200 OK" leaves "200 OK" here, cut to "200"; with no reason phrase the rest is
    // taken whole.
    const auto status = cast::parse_u16(rest.substr(0, rest.find(' ')));
    // A status line without CR LF has no headers after it, and npos + 2 would wrap to 1 in the
    // skip below.
    if (!status || *status != 200 || first_end == std::string_view::npos) {
        return std::nullopt;
    }
    head.remove_prefix(first_end + 2);
    while (!head.empty()) {
        const std::size_t end = head.find("\r\n");
        const std::string_view line = head.substr(0, end);
        const std::size_t colon = line.find(':');
        if (colon != std::string_view::npos &&
            http::ascii_iequals(util::trim(line.substr(0, colon), util::Blanks::Unicode),
                                "location")) {
            return std::string(util::trim(line.substr(colon + 1), util::Blanks::Unicode));
        }
        // The head was cut before its final CR LF, so the last header normally ends here.
        if (end == std::string_view::npos) {
            break;
        }
        head.remove_prefix(end + 2);
    }
    return std::nullopt;
}

std::optional<std::string> ssdp_followed_location(std::string_view datagram,
                                                  const boost::asio::ip::address_v4& sender,
                                                  std::span<const platform::Ipv4Subnet> subnets) {
    if (!cast::receiver_address_usable(sender, subnets)) {
        return std::nullopt;
    }
    auto location = ssdp_reply_location(datagram);
    if (!location) {
        return std::nullopt;
    }
    // The parsed view points into `location`, which must stay unchanged while `url` is in use.
    const auto url = boost::urls::parse_uri(*location);
    // The literal as the sender's address is written, and a path that starts after it: Boost.URL
    // reads "http://10.0.0.2.evil/" as host 10.0.0.2 with the path ".evil/".
    if (!url || url->host_type() != boost::urls::host_type::ipv4 ||
        url->encoded_host() != sender.to_string() ||
        !(url->encoded_path().empty() || url->encoded_path().starts_with('/'))) {
        return std::nullopt;
    }
    return location;
}

} // namespace movanith::discovery
