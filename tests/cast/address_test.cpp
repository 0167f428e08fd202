/*
 * Turns "host:port" text into its two parts and checks both the accepted and the refused forms.
 * One table feeds parse_host_port directly; the other test goes through a CastDevice, where a
 * refusal becomes a protocol error that carries the address as it was given.
 */
#include "cast/address.hpp"
#include "cast/error.hpp"
#include "cast/types.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace movanith;
using cast::HostPort;

TEST(ParseHostPort, SplitsAtTheFirstColonAndReadsAStrictPort) {
    struct Case {
        const char* text;
        // An empty optional means the text must be refused. ":80" is not such a case: it succeeds
        // with an empty host.
        std::optional<HostPort> expected;
    };
    const Case cases[] = {
        {"192.168.1.7:8009", HostPort{"192.168.1.7", 8009}},
        {"tv:+80", HostPort{"tv", 80}},
        {":80", HostPort{"", 80}},
        {"tv:0", HostPort{"tv", 0}},
        {"tv:65535", HostPort{"tv", 65535}},
        {"tv:007", HostPort{"tv", 7}},
        {" tv :80", HostPort{" tv ", 80}}, // the host is not trimmed
        {"tv", std::nullopt},
        {"tv:", std::nullopt},
        {"tv:+", std::nullopt},
        {"tv:70000", std::nullopt},
        {"tv:65536", std::nullopt},
        {"tv:99999999999999999999999", std::nullopt},
        {"tv:-1", std::nullopt},
        {"tv:-0", std::nullopt},
        {"a:b:1", std::nullopt},
        {"tv:80 ", std::nullopt},
        {"tv: 80", std::nullopt},
        {"[::1]:80", std::nullopt}, // split at the first colon, so the rest is not a number
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cast::parse_host_port(c.text), c.expected) << c.text;
    }
}

TEST(ParseDeviceAddress, NamesTheWholeAddressWhenItCannotBeSplit) {
    cast::CastDevice device;
    device.protocol = cast::CastProtocol::Chromecast;
    device.address = "192.168.1.30:8009";
    EXPECT_EQ(cast::parse_device_address(device), (HostPort{"192.168.1.30", 8009}));

    // One device is reused and its address replaced. The four texts have no colon, a port above
    // 65535, a second colon and nothing at all.
    for (const char* address : {"192.168.1.30", "192.168.1.30:70000", "tv:x:1", ""}) {
        device.address = address;
        const auto result = cast::parse_device_address(device);
        ASSERT_FALSE(result.has_value()) << address;
        EXPECT_EQ(result.error(),
                  cast::CastError::protocol(std::string("bad address: ") + address));
    }
}
