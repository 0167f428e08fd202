#pragma once

// The DNS message format as mDNS uses it: queries written with uncompressed names, responses read
// strictly. Nothing in a received message is trusted: header counts only bound the loops, every
// compression pointer must lead strictly backward (so no chain can loop), a name follows at most
// 16 of them (so no chain of back-pointers makes every record naming its end walk it), names are
// at most 255 bytes and labels 63. A record whose data is malformed is dropped; a message that
// cannot be walked to its end of records is refused whole. Free of sockets, so a fuzz target builds
// it alone.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace movanith::discovery {

// A name as its labels, raw bytes as received (no escaping, no case folding).
using DnsName = std::vector<std::string>;

inline constexpr std::size_t max_dns_name = 255;
inline constexpr std::size_t max_dns_label = 63;
// Compression pointers one name may follow. A compressor points a name at an earlier name once,
// and that one may point further back in turn: real names follow one to three.
inline constexpr std::size_t max_dns_pointers = 16;

// Labels joined by "." with a final "."; the root is "."; invalid UTF-8 is replaced.
std::string dns_name_text(const DnsName& name);
// "_airplay._tcp.local." as labels (split at every "."; empty labels are left out).
DnsName dns_name_from_text(std::string_view text);
// Equal label by label, ASCII letter case ignored.
bool same_dns_name(const DnsName& a, const DnsName& b);
// ASCII letters lowered, the rest untouched: the form in which DNS names and TXT keys compare.
std::string ascii_lowercase(std::string text);
DnsName folded_dns_name(DnsName name);

namespace dns_type {
inline constexpr std::uint16_t a = 1;
inline constexpr std::uint16_t ptr = 12;
inline constexpr std::uint16_t txt = 16;
inline constexpr std::uint16_t aaaa = 28;
inline constexpr std::uint16_t srv = 33;
} // namespace dns_type

inline constexpr std::uint16_t dns_class_in = 1;

struct DnsQuestion {
    DnsName name;
    std::uint16_t type = dns_type::ptr;
    std::uint16_t dns_class = dns_class_in; // the top bit masked off
    bool unicast_response = false;          // the top bit of the class

    bool operator==(const DnsQuestion&) const = default;
};

struct DnsA {
    std::array<std::uint8_t, 4> address{};
    bool operator==(const DnsA&) const = default;
};
struct DnsAaaa {
    std::array<std::uint8_t, 16> address{};
    bool operator==(const DnsAaaa&) const = default;
};
struct DnsPtr {
    DnsName target;
    bool operator==(const DnsPtr&) const = default;
};
struct DnsSrv {
    std::uint16_t priority = 0;
    std::uint16_t weight = 0;
    std::uint16_t port = 0;
    DnsName target;
    bool operator==(const DnsSrv&) const = default;
};
// The character strings of a TXT record, raw.
struct DnsTxt {
    std::vector<std::string> strings;
    bool operator==(const DnsTxt&) const = default;
};

using DnsRecordData = std::variant<DnsA, DnsAaaa, DnsPtr, DnsSrv, DnsTxt>;

struct DnsRecord {
    DnsName name;
    std::uint16_t dns_class = dns_class_in; // the cache-flush bit masked off
    bool cache_flush = false;
    std::uint32_t ttl = 0;
    DnsRecordData data;

    bool operator==(const DnsRecord&) const = default;
};

struct DnsMessage {
    std::uint16_t id = 0;
    std::uint16_t flags = 0;
    std::vector<DnsQuestion> questions;
    // Answer, authority and additional records in order; only the five types above are kept.
    std::vector<DnsRecord> records;

    bool is_response() const { return (flags & 0x8000u) != 0; }
    bool operator==(const DnsMessage&) const = default;
};

// A query (flags 0) with the questions' names written uncompressed; none when a name cannot be
// written (an empty or over-long label, a name over 255 bytes).
std::optional<std::vector<std::uint8_t>>
encode_dns_query(std::uint16_t id, const std::vector<DnsQuestion>& questions);

// None for a message that is truncated or whose names are malformed outside record data.
std::optional<DnsMessage> decode_dns_message(std::span<const std::uint8_t> bytes);

// One TXT string as key and optional value: split at the first "="; no "=" gives no value.
// Empty strings and strings starting with "=" carry no key and give nothing.
struct TxtEntry {
    std::string key;
    std::optional<std::string> value;
    bool operator==(const TxtEntry&) const = default;
};
std::optional<TxtEntry> txt_entry(std::string_view string);

} // namespace movanith::discovery
