#include "platform/net.hpp"
#include "support/netns.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

using namespace movanith;
namespace ip = boost::asio::ip;

namespace {

constexpr const char* marker = "MOVANITH_NET_TEST_INSIDE";

bool inside() {
    return std::getenv(marker) != nullptr;
}

std::vector<std::string> texts(const std::vector<ip::address>& addresses) {
    std::vector<std::string> out;
    for (const auto& address : addresses) {
        out.push_back(address.to_string());
    }
    return out;
}

} // namespace

// The address functions read the namespace of the process, so they run in this binary started
// again inside a namespace of the test's own: with a veth link and a default route through it,
// and with the same link but no default route.
TEST(PlatformNet, AddressesFollowTheInterfacesAndTheDefaultRoute) {
    if (inside()) {
        GTEST_SKIP() << "already inside";
    }
    if (!test::running_as_root()) {
        GTEST_SKIP() << "network namespaces need root";
    }
    for (const bool with_route : {true, false}) {
        auto nets = test::linked_netns("10.77.1", with_route);
        ASSERT_TRUE(nets);
        // A second address on the same interface, listed after the first.
        ASSERT_EQ(
            nets->host.exec({"ip", "addr", "add", "10.77.2.1/24", "dev", nets->link.a.interface}),
            0);
        EXPECT_EQ(test::rerun_inside(nets->host, "PlatformNetInside.*",
                                     {{marker, with_route ? "route" : "none"}}),
                  0)
            << (with_route ? "with" : "without") << " a default route";
    }
}

TEST(PlatformNetInside, ListsEveryUnicastAddressAndPrefersTheDefaultRoutesInterface) {
    if (!inside()) {
        GTEST_SKIP() << "runs inside its namespace";
    }
    const bool with_route = std::string(std::getenv(marker)) == "route";
    const std::vector<std::string> addresses = texts(platform::interface_addresses());
    // The loopback interface first (index 1), then the veth with its two IPv4 addresses in the
    // order added; IPv6 link-local addresses may follow each interface's IPv4 ones.
    std::vector<std::string> v4;
    std::copy_if(addresses.begin(), addresses.end(), std::back_inserter(v4),
                 [](const std::string& a) { return a.find(':') == std::string::npos; });
    EXPECT_EQ(v4, (std::vector<std::string>{"127.0.0.1", "10.77.1.1", "10.77.2.1"}));
    EXPECT_NE(std::find(addresses.begin(), addresses.end(), "::1"), addresses.end());
    const auto loopback6 = std::find(addresses.begin(), addresses.end(), "::1");
    const auto veth = std::find(addresses.begin(), addresses.end(), "10.77.1.1");
    EXPECT_LT(loopback6, veth) << "grouped by interface";

    const auto preferred = platform::preferred_ipv4_address();
    if (with_route) {
        ASSERT_TRUE(preferred);
        EXPECT_EQ(preferred->to_string(), "10.77.1.1");
    } else {
        EXPECT_FALSE(preferred);
    }
}
