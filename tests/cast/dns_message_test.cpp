// The DNS codec: the query bytes we send, a compressed response as responders write it, and
// malformed messages, each of which is refused or loses only its broken record.

#include "cast/discovery/dns_message.hpp"
#include "support/hostile_ssdp.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace movanith::discovery {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds messages by hand; offsets are taken from size() as parts are appended.
struct Builder {
    Bytes bytes;

    // Every append returns the builder itself, so a message can be written as one chain in wire
    // order.
    Builder& u8(std::uint8_t value) {
        bytes.push_back(value);
        return *this;
    }
    // High byte first, as DNS requires: 0x8400 is written as 84 00.
    Builder& u16(std::uint16_t value) { return u8(value >> 8).u8(value & 0xff); }
    Builder& u32(std::uint32_t value) { return u16(value >> 16).u16(value & 0xffff); }
    Builder& text(const std::string& s) {
        bytes.insert(bytes.end(), s.begin(), s.end());
        return *this;
    }
    // The length byte is not checked against the limit of 63, which lets a test write a label of
    // 64 bytes on purpose.
    Builder& label(const std::string& s) { return u8(static_cast<std::uint8_t>(s.size())).text(s); }
    // The two top bits mark a pointer and the other 14 hold an offset from the start of the
    // message: offset 12 is written as c0 0c. The offset must stay below 0x4000 or it would spill
    // into the marker bits.
    Builder& pointer(std::size_t offset) {
        return u16(static_cast<std::uint16_t>(0xc000 | offset));
    }
    // Writes 12 bytes, so the first name after it starts at offset 12, the number many pointers
    // below rely on. The default flags mark an authoritative response; a query passes 0.
    Builder& header(std::uint16_t qd, std::uint16_t an, std::uint16_t ns = 0, std::uint16_t ar = 0,
                    std::uint16_t flags = 0x8400) {
        return u16(0).u16(flags).u16(qd).u16(an).u16(ns).u16(ar);
    }
    // type, class, ttl and RDLENGTH of a record whose name was just written.
    Builder& fixed(std::uint16_t type, std::uint16_t dns_class, std::uint32_t ttl,
                   std::uint16_t length) {
        // These 10 bytes are followed by the data. The length is taken from the caller and not
        // measured, so it can be made to disagree with what is then written.
        return u16(type).u16(dns_class).u32(ttl).u16(length);
    }
    std::size_t size() const { return bytes.size(); }
};

const DnsName googlecast = {"_googlecast", "_tcp", "local"};

TEST(DnsMessage, PtrQueryHasTheGoldenBytesAndDecodesBack) {
    const auto query = encode_dns_query(0, {{googlecast, dns_type::ptr, dns_class_in, false}});
    ASSERT_TRUE(query);
    // The 12 header bytes hold a single question and zeros elsewhere. Then come the labels with
    // their lengths 11, 4 and 5, the 0 that ends the name, type 12 and class 1.
    const Bytes golden = {0,   0,   0,   0,   0,   1,   0,   0,   0,   0,   0, 0,   11,  '_',
                          'g', 'o', 'o', 'g', 'l', 'e', 'c', 'a', 's', 't', 4, '_', 't', 'c',
                          'p', 5,   'l', 'o', 'c', 'a', 'l', 0,   0,   12,  0, 1};
    EXPECT_EQ(*query, golden);

    const auto decoded = decode_dns_message(golden);
    ASSERT_TRUE(decoded);
    EXPECT_FALSE(decoded->is_response());
    EXPECT_EQ(decoded->questions,
              (std::vector<DnsQuestion>{{googlecast, dns_type::ptr, dns_class_in, false}}));
    EXPECT_TRUE(decoded->records.empty());

    // The unicast-response bit rides on the class.
    const auto unicast = encode_dns_query(7, {{googlecast, dns_type::srv, dns_class_in, true}});
    ASSERT_TRUE(unicast);
    EXPECT_EQ((*unicast)[1], 7);
    // The last four bytes are type and class: 00 21 is SRV (33), and 80 01 is class 1 with its top
    // bit set.
    EXPECT_EQ((*unicast)[unicast->size() - 4], 0x00);
    EXPECT_EQ((*unicast)[unicast->size() - 3], 33);
    EXPECT_EQ((*unicast)[unicast->size() - 2], 0x80);
    const auto unicast_decoded = decode_dns_message(*unicast);
    ASSERT_TRUE(unicast_decoded);
    // Decoding takes that bit off again, so the class reads as plain 1 and the flag is reported
    // separately.
    EXPECT_EQ(unicast_decoded->questions.at(0),
              (DnsQuestion{googlecast, dns_type::srv, dns_class_in, true}));
}

TEST(DnsMessage, NamesThatCannotBeWrittenRefuseTheQuery) {
    // An empty label would be written as the 0 that ends a name, and a label may hold 63 bytes at
    // most. The last name has legal labels but takes 3 * 64 + 63 + 1 = 256 bytes, counting the
    // length bytes and the closing 0.
    const std::vector<DnsName> cases = {
        {"a", "", "local"},
        {std::string(64, 'x'), "local"},
        {std::string(63, 'a'), std::string(63, 'b'), std::string(63, 'c'), std::string(62, 'd')},
    };
    for (const DnsName& name : cases) {
        EXPECT_FALSE(encode_dns_query(0, {{name, dns_type::ptr, dns_class_in, false}}));
    }
    // 255 bytes on the wire is the most a name may take.
    EXPECT_TRUE(encode_dns_query(0, {{{std::string(63, 'a'), std::string(63, 'b'),
                                       std::string(63, 'c'), std::string(61, 'd')},
                                      dns_type::ptr,
                                      dns_class_in,
                                      false}}));
}

// A response as a Chromecast sends it: PTR answer, SRV, TXT and A additionals, names compressed
// into the answer and into each other.
Bytes chromecast_response() {
    Builder b;
    // One answer and three additionals; the counts must match the records written below, or
    // decoding would fail.
    b.header(0, 1, 0, 3);
    // Offsets have to be read before the name they point to is appended. This one is 12, right
    // after the header.
    const std::size_t type_at = b.size();
    b.label("_googlecast").label("_tcp");
    const std::size_t local_at = b.size();
    // The data length of 10 is the label Kitchen with its length byte (8) plus a pointer (2).
    b.label("local").u8(0).fixed(dns_type::ptr, 1, 120, 10);
    const std::size_t instance_at = b.size();
    b.label("Kitchen").pointer(type_at);
    // 6 bytes of priority, weight and port, 5 for the label cc-1 and 2 for the pointer. The class
    // 0x8001 is class 1 with the cache-flush bit.
    b.pointer(instance_at).fixed(dns_type::srv, 0x8001, 120, 6 + 5 + 2).u16(0).u16(0).u16(8009);
    // This name lies inside the SRV data and later serves as the A record's owner, so names can be
    // resolved only against the whole message, not against one record's bytes.
    const std::size_t host_at = b.size();
    b.label("cc-1").pointer(local_at);
    // 18 characters plus a length byte, then 2 plus one, then the single 0 of an empty string: 23
    // bytes.
    b.pointer(instance_at).fixed(dns_type::txt, 0x8001, 4500, 19 + 3 + 1);
    b.label("fn=Kitchen speaker").label("md").u8(0);
    b.pointer(host_at).fixed(dns_type::a, 0x8001, 120, 4).u8(192).u8(168).u8(1).u8(30);
    return b.bytes;
}

TEST(DnsMessage, ResponseWithCompressionAcrossRecordsDecodes) {
    const auto decoded = decode_dns_message(chromecast_response());
    ASSERT_TRUE(decoded);
    EXPECT_TRUE(decoded->is_response());
    const DnsName instance = {"Kitchen", "_googlecast", "_tcp", "local"};
    const DnsName host = {"cc-1", "local"};
    // The class 0x8001 comes back as class 1 and true, while the PTR answer, sent with class 1,
    // has false. TXT strings are kept raw, including the one without a value and the empty one.
    const std::vector<DnsRecord> expected = {
        {googlecast, 1, false, 120, DnsPtr{instance}},
        {instance, 1, true, 120, DnsSrv{0, 0, 8009, host}},
        {instance, 1, true, 4500, DnsTxt{{"fn=Kitchen speaker", "md", ""}}},
        {host, 1, true, 120, DnsA{{192, 168, 1, 30}}},
    };
    EXPECT_EQ(decoded->records, expected);
    EXPECT_EQ(dns_name_text(instance), "Kitchen._googlecast._tcp.local.");
}

TEST(DnsMessage, TruncationAnywhereRefusesTheMessage) {
    const Bytes whole = chromecast_response();
    // Each shorter prefix breaks the header or leaves a promised record incomplete. Records read
    // before the cut are not handed out.
    for (std::size_t size = 0; size < whole.size(); ++size) {
        SCOPED_TRACE(size);
        EXPECT_FALSE(decode_dns_message(std::span(whole).first(size)));
    }
}

// What decides is whether the decoder still knows where the next record starts. A bad owner or
// question name, or a length past the end, loses that place and refuses the message. Bad data
// within a valid RDLENGTH costs one record, and reading goes on after it.
TEST(DnsMessage, MalformedInputIsRefusedOrLosesOnlyItsRecord) {
    struct Case {
        std::string name;
        Bytes bytes;
        std::optional<std::size_t> records; // none: the message is refused
    };
    // A question at offset 12 made of `name`, with type and class.
    auto question = [](const Builder& name) {
        Builder b;
        b.header(1, 0, 0, 0, 0);
        b.bytes.insert(b.bytes.end(), name.bytes.begin(), name.bytes.end());
        b.u16(dns_type::ptr).u16(1);
        return b.bytes;
    };
    // One good A record, then `record` (written from offset 35), then another good A record.
    auto between = [](const std::function<void(Builder&)>& record) {
        // The header is 12 bytes, the name h.local 9, the fixed part 10 and the address 4, which
        // gives the offset 35. The third record proves that decoding resumed at the right place.
        Builder b;
        b.header(0, 3);
        b.label("h").label("local").u8(0).fixed(dns_type::a, 1, 120, 4).u32(0x0a000001);
        record(b);
        b.pointer(12).fixed(dns_type::a, 1, 120, 4).u32(0x0a000002);
        return b.bytes;
    };
    // The first three labels take 192 bytes, then come a length byte, `last` letters and the
    // closing 0: 62 makes 256 and 61 makes 255.
    auto long_name = [](std::size_t last) {
        Builder b;
        b.label(std::string(63, 'a')).label(std::string(63, 'b')).label(std::string(63, 'c'));
        b.label(std::string(last, 'd')).u8(0);
        return b;
    };
    // In the between cases, 2 means the middle record was dropped and 3 that it was kept. The 0
    // belongs to an accepted message that holds just a question.
    const std::vector<Case> cases = {
        {"pointer to itself", question(Builder().pointer(12)), std::nullopt},
        {"pointer back to its own name", question(Builder().label("a").pointer(12)), std::nullopt},
        {"two pointers in a loop", question(Builder().pointer(14).pointer(12)), std::nullopt},
        {"forward pointer", question(Builder().pointer(14).label("a").u8(0)), std::nullopt},
        {"name of 256 bytes", question(long_name(62)), std::nullopt},
        {"name of 255 bytes", question(long_name(61)), 0},
        {"label of 64 bytes", question(Builder().label(std::string(64, 'x')).u8(0)), std::nullopt},
        {"counts of 65535 in a bare header",
         Builder().u16(0).u16(0x8400).u16(0xffff).u16(0xffff).u16(0xffff).u16(0xffff).bytes,
         std::nullopt},
        {"rdlength past the end",
         Builder().header(0, 1).u8(0).fixed(dns_type::a, 1, 120, 5).u32(1).bytes, std::nullopt},
        {"an A record of 5 bytes",
         between([](Builder& b) { b.pointer(12).fixed(dns_type::a, 1, 120, 5).u32(1).u8(0); }), 2},
        {"an AAAA record of 4 bytes",
         between([](Builder& b) { b.pointer(12).fixed(dns_type::aaaa, 1, 120, 4).u32(1); }), 2},
        {"SRV target overrunning its data", between([](Builder& b) {
             // The label claims 4 bytes where 2 are left. Reading on would take bytes of the next
             // record as part of the host name.
             b.pointer(12).fixed(dns_type::srv, 1, 120, 6 + 3).u16(0).u16(0).u16(1);
             b.u8(4).text("ho");
         }),
         2},
        {"SRV target ending before its data does", between([](Builder& b) {
             // The target needs 3 bytes but the data has 4 for it, so a leftover byte also makes
             // the record invalid.
             b.pointer(12).fixed(dns_type::srv, 1, 120, 6 + 4).u16(0).u16(0).u16(1).label("h");
             b.u8(0).u8(0);
         }),
         2},
        {"TXT string overrunning its data", between([](Builder& b) {
             b.pointer(12).fixed(dns_type::txt, 1, 120, 3).u8(5).text("ab");
         }),
         2},
        {"PTR target with a forward pointer",
         between([](Builder& b) { b.pointer(12).fixed(dns_type::ptr, 1, 120, 2).pointer(200); }),
         2},
        {"other types skipped by their length",
         between([](Builder& b) { b.pointer(12).fixed(47, 1, 120, 3).u8(0xc0).u8(0xff).u8(0xff); }),
         2},
        {"TXT with empty strings and no key", between([](Builder& b) {
             // Odd strings do not spoil a TXT record; they are sorted out when txt_entry splits
             // them.
             b.pointer(12).fixed(dns_type::txt, 0x8001, 120, 4).u8(0).label("=x");
         }),
         3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto decoded = decode_dns_message(c.bytes);
        if (!c.records) {
            EXPECT_FALSE(decoded);
            continue;
        }
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->records.size(), *c.records);
        // Every surviving record is named h.local, directly or through the pointer to offset 12.
        for (const DnsRecord& record : decoded->records) {
            EXPECT_EQ(record.dns_class, 1);
            EXPECT_EQ(record.name, (DnsName{"h", "local"}));
        }
    }
}

// A name follows a bounded number of pointers: without the bound, a chain of back-pointers that
// every record's name leads into makes one datagram walk it once per record.
TEST(DnsMessage, ANameFollowsAtMostSixteenPointers) {
    struct Case {
        std::size_t chain;
        std::size_t records;
        bool decoded;
    };
    // A chain of max_dns_pointers - 1 still decodes and one more does not. Exceeding the bound
    // refuses the whole message, so the work ends at the first such name instead of being repeated
    // for thousands of records.
    const Case cases[] = {
        {0, 3, true},
        {max_dns_pointers - 1, 3, true},
        {max_dns_pointers, 3, false},
        {40, 1, false},
        // 65 KB: 8,100 pointers in a row and 3,500 records named at the chain's end.
        {8100, 3500, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chain);
        const auto bytes = test::dns_pointer_chain_response(c.chain, c.records);
        const auto decoded = decode_dns_message(bytes);
        if (!c.decoded) {
            EXPECT_FALSE(decoded);
            continue;
        }
        ASSERT_TRUE(decoded);
        ASSERT_EQ(decoded->records.size(), c.records);
        for (const DnsRecord& record : decoded->records) {
            EXPECT_EQ(record.name, (DnsName{"h", "local"}));
            // The explicit conversion gives both sides the same type, so the kind of record is
            // compared as well as its empty content.
            EXPECT_EQ(record.data, DnsRecordData(DnsTxt{}));
        }
    }
    // 65507 is the largest UDP payload over IPv4: 65535 less 20 bytes of IP header and 8 of UDP
    // header. The biggest case could therefore arrive as a single datagram.
    EXPECT_LE(test::dns_pointer_chain_response(8100, 3500).size(), 65507u);
}

TEST(DnsMessage, NamesAsTextAndTheirComparison) {
    EXPECT_EQ(dns_name_text({}), ".");
    EXPECT_EQ(dns_name_text({"Living Room", "_airplay", "_tcp", "local"}),
              "Living Room._airplay._tcp.local.");
    // A lone ff byte is not valid UTF-8 and shows up as the replacement character U+FFFD.
    EXPECT_EQ(dns_name_text({"a\xff", "local"}), "a\xEF\xBF\xBD.local.");
    // The final dot stands for the root and adds no empty label, so this name can be encoded.
    EXPECT_EQ(dns_name_from_text("_airplay._tcp.local."), (DnsName{"_airplay", "_tcp", "local"}));
    EXPECT_TRUE(same_dns_name({"CC-1", "Local"}, {"cc-1", "local"}));
    EXPECT_FALSE(same_dns_name({"cc-1", "local"}, {"cc-2", "local"}));
    // All labels must match; a name that merely begins like the other is different.
    EXPECT_FALSE(same_dns_name({"cc", "local"}, {"cc", "local", "x"}));
    // Letters beyond ASCII are compared as bytes.
    EXPECT_FALSE(same_dns_name({"\xc3\x84"}, {"\xc3\xa4"}));
}

// A key without an equals sign has no value, which differs from fn= with an empty value. A string
// with no key, empty or starting with =, yields no entry. Later equals signs belong to the value,
// so a=b=c gives b=c.
TEST(DnsMessage, TxtStringsSplitAtTheFirstEquals) {
    const std::vector<std::pair<std::string, std::optional<TxtEntry>>> cases = {
        {"fn=Kitchen speaker", TxtEntry{"fn", "Kitchen speaker"}},
        {"fn=", TxtEntry{"fn", ""}},
        {"fn", TxtEntry{"fn", std::nullopt}},
        {"a=b=c", TxtEntry{"a", "b=c"}},
        {"", std::nullopt},
        {"=x", std::nullopt},
    };
    for (const auto& [string, entry] : cases) {
        SCOPED_TRACE(string);
        EXPECT_EQ(txt_entry(string), entry);
    }
}

} // namespace
} // namespace movanith::discovery
