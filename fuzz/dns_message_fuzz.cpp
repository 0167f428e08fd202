// decode_dns_message on arbitrary bytes: it decodes or refuses, and the questions it decoded
// re-encode into a query that decodes to the same questions. The same bytes after the first
// nine are also read as an mDNS response from a source (the first four, an IPv4 address) that
// arrived on an interface with one subnet (an address in the next four, its prefix length in the
// ninth): one taken comes from that subnet, is a plain answer, and is the decoded message less
// exactly the address records no receiver can have.

#include "cast/address.hpp"
#include "cast/discovery/dns_message.hpp"
#include "cast/discovery/mdns_answer.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

namespace {

using namespace movanith::discovery;

void check_codec(std::span<const std::uint8_t> bytes) {
    const auto message = decode_dns_message(bytes);
    if (!message) {
        return;
    }
    const auto query = encode_dns_query(message->id, message->questions);
    if (!query) {
        // Only names with an empty label can fail to encode, and decoding never makes one.
        std::abort();
    }
    const auto again = decode_dns_message(*query);
    if (!again || again->questions != message->questions || !again->records.empty()) {
        std::abort();
    }
}

bool usable(const DnsRecord& record, std::span<const movanith::platform::Ipv4Subnet> subnets) {
    if (const auto* a = std::get_if<DnsA>(&record.data)) {
        return movanith::cast::receiver_address_usable(boost::asio::ip::address_v4(a->address),
                                                       subnets);
    }
    if (const auto* aaaa = std::get_if<DnsAaaa>(&record.data)) {
        return movanith::cast::receiver_address_usable(boost::asio::ip::address_v6(aaaa->address),
                                                       subnets);
    }
    return true;
}

void check_response(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 9) {
        return;
    }
    const boost::asio::ip::address_v4 source(std::array{bytes[0], bytes[1], bytes[2], bytes[3]});
    const movanith::platform::Ipv4Subnet subnet{
        1, boost::asio::ip::address_v4(std::array{bytes[4], bytes[5], bytes[6], bytes[7]}),
        bytes[8] % 33u};
    const auto subnets = std::span(&subnet, 1);
    const auto datagram = bytes.subspan(9);
    const auto taken = accepted_mdns_response(datagram, source, subnets);
    if (!taken) {
        return;
    }
    auto decoded = decode_dns_message(datagram);
    if (!decoded || !movanith::cast::on_subnet(source, subnet) || !taken->is_response() ||
        (taken->flags & 0x780fu) != 0) {
        std::abort();
    }
    std::erase_if(decoded->records, [&](const DnsRecord& r) { return !usable(r, subnets); });
    if (*taken != *decoded) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    check_codec(bytes);
    check_response(bytes);
    return 0;
}
