#include "platform/net.hpp"
#include "support/netns.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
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

namespace {

struct Bound {
    std::vector<std::string> failed; // with the reason
    bool link_local = false;         // an IPv6 link-local address was among them
};

// Binds a TCP socket to every address of `interface` in the calling thread's namespace.
Bound bind_every_address(const std::string& interface) {
    Bound bound;
    std::vector<std::string>& failed = bound.failed;
    ifaddrs* all = nullptr;
    if (::getifaddrs(&all) != 0) {
        failed.push_back("getifaddrs: " + std::string(std::strerror(errno)));
        return bound;
    }
    for (const ifaddrs* entry = all; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || interface != entry->ifa_name) {
            continue;
        }
        const int family = entry->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6) {
            continue;
        }
        const socklen_t size = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        bound.link_local =
            bound.link_local ||
            (family == AF_INET6 &&
             IN6_IS_ADDR_LINKLOCAL(
                 &reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr));
        const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::bind(fd, entry->ifa_addr, size) != 0) {
            char text[INET6_ADDRSTRLEN] = {};
            const void* raw =
                family == AF_INET
                    ? static_cast<const void*>(
                          &reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr)
                    : &reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr;
            ::inet_ntop(family, raw, text, sizeof text);
            failed.push_back(std::string(text) + ": " + std::strerror(errno));
        }
        ::close(fd);
    }
    ::freeifaddrs(all);
    return bound;
}

} // namespace

// A renderer binds to every address of its interface (gmediarender 0.3 includes the IPv6
// link-local one), which fails while that address is still tentative right after the link
// comes up.
TEST(PlatformNet, EveryAddressOfAFreshLinkCanBeBoundToOnceItIsBindable) {
    if (inside()) {
        GTEST_SKIP() << "already inside";
    }
    if (!test::running_as_root()) {
        GTEST_SKIP() << "network namespaces need root";
    }
    auto nets = test::linked_netns("10.77.3", false);
    ASSERT_TRUE(nets);
    const auto bindable = test::wait_until_bindable(nets->peer, nets->link.b);
    ASSERT_TRUE(bindable) << bindable.error().message;
    Bound bound;
    bool ipv6 = false;
    ASSERT_TRUE(test::in_netns(nets->peer.name(), [&] {
        bound = bind_every_address(nets->link.b.interface);
        ipv6 = std::ifstream("/proc/sys/net/ipv6/conf/" + nets->link.b.interface + "/disable_ipv6")
                   .get() == '0';
    }));
    EXPECT_EQ(bound.failed, std::vector<std::string>{});
    if (ipv6) {
        EXPECT_TRUE(bound.link_local) << "the IPv6 link-local address is not there yet";
    }
}
