// The SSDP answer parser on arbitrary datagrams: it must never crash, and a location it finds
// comes from valid UTF-8, holds no line break pair and has no blank at either end. The same bytes
// after the first five are also read as an answer from a sender (the first four, an IPv4
// address) on a subnet of that address (the fifth, its prefix length): a location followed is
// the one found, and its host is that sender's address, one a renderer can have.

#include "cast/address.hpp"
#include "cast/discovery/ssdp.hpp"
#include "util/text.hpp"

#include <boost/url/parse.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

void check_location(std::string_view datagram) {
    const auto location = movanith::discovery::ssdp_reply_location(datagram);
    if (!location) {
        return;
    }
    if (!movanith::util::is_valid_utf8(datagram) || location->find("\r\n") != std::string::npos ||
        movanith::util::trim(*location, movanith::util::Blanks::Unicode) != *location ||
        datagram.find(*location) == std::string_view::npos) {
        std::abort();
    }
}

void check_followed(const std::uint8_t* data, std::size_t size) {
    if (size < 5) {
        return;
    }
    const boost::asio::ip::address_v4 sender(std::array{data[0], data[1], data[2], data[3]});
    const movanith::platform::Ipv4Subnet subnet{1, sender, data[4] % 33u};
    const std::string_view datagram(reinterpret_cast<const char*>(data + 5), size - 5);
    const auto followed =
        movanith::discovery::ssdp_followed_location(datagram, sender, std::span(&subnet, 1));
    if (!followed) {
        return;
    }
    const auto url = boost::urls::parse_uri(*followed);
    if (followed != movanith::discovery::ssdp_reply_location(datagram) || !url ||
        url->host_type() != boost::urls::host_type::ipv4 ||
        url->encoded_host() != sender.to_string() ||
        !(url->encoded_path().empty() || url->encoded_path().front() == '/') ||
        !movanith::cast::receiver_address_usable(sender, std::span(&subnet, 1))) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    check_location(std::string_view(reinterpret_cast<const char*>(data), size));
    check_followed(data, size);
    return 0;
}
