// What a resolved mDNS service becomes as a device, and how the combined discovery list drops
// repeats and this machine's own services.

#include "cast/discovery/device.hpp"
#include "cast/discovery/discover.hpp"
#include "cast/discovery/mdns.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace movanith::discovery {
namespace {

namespace ip = boost::asio::ip;
using cast::CastProtocol;

// make_address throws on malformed text, so a typo in a test table ends the test with an exception
// instead of passing as a missing address. Order and repeats are kept as given, which the address
// choice and merge tests depend on.
std::vector<ip::address> addresses(const std::vector<std::string>& texts) {
    std::vector<ip::address> out;
    for (const std::string& text : texts) {
        out.push_back(ip::make_address(text));
    }
    return out;
}

// The cut is made at the first "._", not at the first dot. "Plain name.local." has dots but no
// underscore after them, so it comes back whole, trailing dot included. A full name that starts
// with "._" is cut at position 0 and gives an empty label.
TEST(InstanceLabel, CutsAtTheFirstDotUnderscore) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Living Room._airplay._tcp.local.", "Living Room"},
        {"Plain name.local.", "Plain name.local."},
        {"a._b._c", "a"},
        {"._airplay._tcp.local.", ""},
    };
    for (const auto& [full, label] : cases) {
        EXPECT_EQ(instance_label(full), label) << full;
    }
}

TEST(ChooseIpv4Address, LowestNonLinkLocalElseLowestLinkLocal) {
    const std::vector<std::pair<std::vector<std::string>, std::optional<std::string>>> cases = {
        {{"169.254.10.2", "192.168.1.40"}, "192.168.1.40"},
        {{"169.254.10.2", "169.254.3.1"}, "169.254.3.1"},
        {{"10.0.0.10", "10.0.0.9"}, "10.0.0.9"},
        {{"fe80::1", "2001:db8::5"}, std::nullopt},
        {{"2001:db8::5", "192.168.1.7", "192.168.1.7"}, "192.168.1.7"},
        {{"169.254.0.1", "169.253.255.255", "169.255.0.0"}, "169.253.255.255"},
        {{}, std::nullopt},
    };
    for (const auto& [given, chosen] : cases) {
        const auto got = choose_ipv4_address(addresses(given));
        EXPECT_EQ(got ? std::optional(got->to_string()) : std::nullopt, chosen)
            << testing::PrintToString(given);
    }
}

TEST(ResolvedDevice, NamesAddressesAndCapabilitiesFromTheService) {
    // For a Chromecast, the presence of the fn key decides the name, not whether its value is
    // usable. An empty, missing or non-UTF-8 value gives an empty name, and the instance label
    // "Kitchen-1a2b" is used when there is no fn key at all. "Caf\xe9" is not UTF-8 because the
    // last byte opens a multi-byte sequence that is never finished.
    struct Case {
        std::string name;
        CastProtocol protocol;
        std::vector<TxtEntry> txt;
        std::string device_name;
    };
    const std::string full = "Kitchen-1a2b._googlecast._tcp.local.";
    const std::vector<Case> cases = {
        {"FN upper case", CastProtocol::Chromecast, {{"FN", "Kitchen speaker"}}, "Kitchen speaker"},
        {"fn empty", CastProtocol::Chromecast, {{"fn", ""}}, ""},
        {"fn without value", CastProtocol::Chromecast, {{"fn", std::nullopt}}, ""},
        {"fn not UTF-8", CastProtocol::Chromecast, {{"fn", "Caf\xe9"}}, ""},
        {"two fn, the later wins",
         CastProtocol::Chromecast,
         {{"fn", "First"}, {"md", "Chromecast"}, {"Fn", "Second"}},
         "Second"},
        {"no fn", CastProtocol::Chromecast, {{"md", "Chromecast"}}, "Kitchen-1a2b"},
        {"AirPlay ignores fn", CastProtocol::AirPlay, {{"fn", "Other"}}, "Kitchen-1a2b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ResolvedService service{full, 8009, addresses({"169.254.1.1", "192.168.1.30"}),
                                      c.txt};
        const auto device = resolved_device(service, c.protocol);
        // In a loop an ASSERT leaves the whole test, so a missing device here also skips the
        // remaining cases. It has to come before the dereference below.
        ASSERT_TRUE(device);
        // Fields not set here are whatever new_cast_device fills in, so the comparison checks
        // name, address and the volume flag against that baseline. Volume is expected on for
        // Chromecast and off for AirPlay.
        auto expected = new_cast_device(c.device_name, c.protocol, "192.168.1.30:8009");
        expected.capabilities.volume = c.protocol != CastProtocol::AirPlay;
        EXPECT_EQ(*device, expected);
    }
    // With no IPv4 address to connect to, the service yields no device, even though its name and
    // port are fine.
    EXPECT_EQ(resolved_device({full, 8009, addresses({"fe80::1"}), {}}, CastProtocol::Chromecast),
              std::nullopt);
}

// "FN" and "fn" become the same key once lower-cased, and the later entry replaces the earlier, so
// "b" remains. An entry with no value or with invalid UTF-8 keeps its key and gets an empty
// string, so callers can still see that the key was announced.
TEST(TxtMap, KeysLowerCasedValuesUtf8OrEmpty) {
    const auto map = txt_map({{"FN", "a"}, {"Id", std::nullopt}, {"bad", "\xff"}, {"fn", "b"}});
    EXPECT_EQ(map, (std::map<std::string, std::string>{{"fn", "b"}, {"id", ""}, {"bad", ""}}));
}

// A DLNA device carries a whole URL as its address, where the other protocols in these tests carry
// host and port. The name is fixed, so renderers made here are told apart by location.
cast::CastDevice dlna_at(const std::string& location) {
    return new_cast_device("Renderer", CastProtocol::Dlna, location);
}

TEST(DeviceHostAddress, ReadsOnlyIpAddressesOutOfTheAddress) {
    struct Case {
        cast::CastDevice device;
        std::optional<std::string> host;
    };
    const std::vector<Case> cases = {
        {dlna_at("http://192.168.1.5:49152/description.xml"), "192.168.1.5"},
        {dlna_at("http://[fe80::1]:8080/d.xml"), "fe80::1"},
        {dlna_at("http://localhost:8080/d.xml"), std::nullopt},
        {dlna_at("not a url"), std::nullopt},
        {new_cast_device("C", CastProtocol::Chromecast, "10.0.0.2:8009"), "10.0.0.2"},
        {new_cast_device("A", CastProtocol::AirPlay, "tv.local:7000"), std::nullopt},
        {new_cast_device("A", CastProtocol::AirPlay, "10.0.0.3"), std::nullopt},
    };
    for (const Case& c : cases) {
        const auto host = device_host_address(c.device);
        EXPECT_EQ(host ? std::optional(host->to_string()) : std::nullopt, c.host)
            << c.device.address;
    }
}

TEST(MergeReceivers, SsdpFirstRepeatsAndOwnServicesDropped) {
    const auto renderer = dlna_at("http://192.168.1.5:49152/d.xml");
    const auto own_renderer = dlna_at("http://192.168.1.2:8200/d.xml");
    const auto own_v6 = dlna_at("http://[fd00::2]:8200/d.xml");
    const auto named = dlna_at("http://localhost:8200/d.xml");
    auto kitchen = new_cast_device("Kitchen", CastProtocol::Chromecast, "192.168.1.30:8009");
    // Same protocol and address as kitchen but another name, to show that a repeat is recognised
    // without the name and that the first entry is the one kept.
    auto kitchen_again =
        new_cast_device("Other name", CastProtocol::Chromecast, "192.168.1.30:8009");
    auto tv = new_cast_device("TV", CastProtocol::AirPlay, "192.168.1.31:7000");
    auto own_airplay = new_cast_device("Me", CastProtocol::AirPlay, "192.168.1.2:7000");
    const auto own = addresses({"127.0.0.1", "192.168.1.2", "fd00::2"});

    const auto merged = merge_receivers({renderer, own_renderer, renderer, own_v6, named},
                                        {kitchen, kitchen_again, tv, own_airplay}, own);
    EXPECT_EQ(merged, (std::vector<cast::CastDevice>{renderer, named, kitchen, tv}));

    // A failed listing of the machine's addresses drops nothing of its own.
    EXPECT_EQ(merge_receivers({own_renderer}, {own_airplay}, {}),
              (std::vector<cast::CastDevice>{own_renderer, own_airplay}));
}

} // namespace
} // namespace movanith::discovery
