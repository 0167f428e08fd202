/*
 * Filters one received datagram down to a DNS message the browser may learn from. The source is
 * checked against the arrival subnets before the bytes are decoded, then the header flags, and
 * last the address records one by one.
 */
#include "cast/discovery/mdns_answer.hpp"

#include "cast/address.hpp"

#include <algorithm>

namespace movanith::discovery {

namespace ip = boost::asio::ip;

namespace {

std::optional<ip::address> record_address(const DnsRecord& record) {
    if (const auto* a = std::get_if<DnsA>(&record.data)) {
        return ip::address_v4(a->address);
    }
    if (const auto* aaaa = std::get_if<DnsAaaa>(&record.data)) {
        return ip::address_v6(aaaa->address);
    }
    return std::nullopt;
}

} // namespace

std::optional<DnsMessage> accepted_mdns_response(std::span<const std::uint8_t> datagram,
                                                 const ip::address_v4& source,
                                                 std::span<const platform::Ipv4Subnet> arrival) {
    // With no subnets for the arrival interface any_of is false and the datagram is refused.
    const bool on_link = std::any_of(arrival.begin(), arrival.end(), [&](const auto& subnet) {
        return cast::on_subnet(source, subnet);
    });
    if (!on_link) {
        return std::nullopt;
    }
    auto message = decode_dns_message(datagram);
    if (!message) {
        return std::nullopt;
    }
    // The opcode sits in bits 11 to 14 and the error code in bits 0 to 3. Flags 0x8400 pass as a
    // response with both zero; 0x0000 is a query and is refused.
    const unsigned opcode = (message->flags >> 11) & 0xfu;
    const unsigned rcode = message->flags & 0xfu;
    if (!message->is_response() || opcode != 0 || rcode != 0) {
        return std::nullopt;
    }
    // Records without an address, such as PTR or SRV, stay. The message is returned even when no
    // record is left.
    std::erase_if(message->records, [&](const DnsRecord& record) {
        const auto address = record_address(record);
        return address && !cast::receiver_address_usable(*address, arrival);
    });
    return message;
}

} // namespace movanith::discovery
