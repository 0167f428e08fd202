#include "server/lan_address.hpp"
#include "support/gate.hpp"
#include "support/netns.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace movanith;
namespace ip = boost::asio::ip;

namespace {

// The three capabilities get different values, so an answer that swapped two of them fails the
// comparison.
std::shared_ptr<server::ServerControl> running_on(std::uint16_t port) {
    auto control = std::make_shared<server::ServerControl>();
    server::LanServerInfo info;
    info.bound_port = port;
    info.instance_number = 1;
    info.server_capabilities.control_capability.value = "control";
    info.server_capabilities.media_capability.value = "media";
    info.server_capabilities.desktop_sse_capability.value = "desktop";
    control->server_info = info;
    return control;
}

// Keeps the order of the texts, which matters because the first usable IPv4 address wins.
std::vector<ip::address> addresses(const std::vector<std::string>& texts) {
    std::vector<ip::address> out;
    for (const auto& text : texts) {
        out.push_back(ip::make_address(text));
    }
    return out;
}

} // namespace

TEST(LanAddress, ChoosesThePreferredAddressThenTheFirstUsableIPv4ThenLoopback) {
    struct Case {
        const char* name;
        std::vector<std::string> list;
        std::optional<std::string> preferred;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"preferred", {"127.0.0.1", "10.0.0.5", "192.168.1.20"}, "192.168.1.20", "192.168.1.20"},
        {"preferred not in the list", {}, "192.168.1.20", "192.168.1.20"},
        {"preferred 127.x passed over", {"127.0.0.1", "10.0.0.5"}, "127.3.0.1", "10.0.0.5"},
        {"preferred 0.x passed over", {"0.0.0.0", "10.0.0.5"}, "0.1.2.3", "10.0.0.5"},
        {"no preferred, IPv6 skipped",
         {"::1", "fe80::1", "2001:db8::5", "10.0.0.5"},
         {},
         "10.0.0.5"},
        {"link-local first", {"127.0.0.1", "169.254.10.10", "10.0.0.5"}, {}, "169.254.10.10"},
        {"only loopback and 0.x", {"127.0.0.1", "0.0.0.0", "::1"}, "127.0.0.1", "127.0.0.1"},
        {"nothing at all", {}, {}, "127.0.0.1"},
    };
    const auto control = running_on(6603);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server::LanAddressQueries queries{[&] { return addresses(c.list); },
                                          [&]() -> std::optional<ip::address_v4> {
                                              if (!c.preferred) {
                                                  return std::nullopt;
                                              }
                                              return ip::make_address_v4(*c.preferred);
                                          }};
        const auto resolved = server::resolve_lan_server_addr(*control, queries);
        ASSERT_TRUE(resolved);
        EXPECT_EQ(resolved->first.to_string(), std::string(c.expected) + ":6603");
        EXPECT_EQ(resolved->second.control_capability.value, "control");
        EXPECT_EQ(resolved->second.media_capability.value, "media");
        EXPECT_EQ(resolved->second.desktop_sse_capability.value, "desktop");
        // The short form must agree with the first half of the pair for the same queries.
        const auto short_form = server::lan_server_addr(*control, queries);
        ASSERT_TRUE(short_form);
        EXPECT_EQ(*short_form, resolved->first);
    }
}

TEST(LanAddress, FailingOrMissingQueriesEndAtLoopback) {
    const auto control = running_on(6600);
    const server::LanAddressQueries none{};
    EXPECT_EQ(server::lan_server_addr(*control, none)->to_string(), "127.0.0.1:6600");
}

// A fresh ServerControl has no server_info, so both functions must return empty before they ask
// anything; the counter covers the two calls together.
TEST(LanAddress, NoServerAnswersNothingWithoutAnyQuery) {
    server::ServerControl control;
    std::atomic<int> queried{0};
    const server::LanAddressQueries counting{[&] {
                                                 ++queried;
                                                 return std::vector<ip::address>{};
                                             },
                                             [&]() -> std::optional<ip::address_v4> {
                                                 ++queried;
                                                 return std::nullopt;
                                             }};
    EXPECT_FALSE(server::resolve_lan_server_addr(control, counting));
    EXPECT_FALSE(server::lan_server_addr(control, counting));
    EXPECT_EQ(queried.load(), 0);
}

// A query that hangs must not hold the server's lock: a shutdown clears the record meanwhile.
TEST(LanAddress, ABlockedQueryDoesNotHoldTheServerLock) {
    const auto control = running_on(6600);
    test::Gate entered;
    test::Gate release;
    // Reports that it has started, then blocks until the test opens the second gate, for three
    // minutes at most.
    const server::LanAddressQueries blocking{[entered = entered.pass(), released = release.pass()] {
                                                 entered.open();
                                                 released.wait(std::chrono::minutes(3));
                                                 return addresses({"10.0.0.5"});
                                             },
                                             [] { return std::optional<ip::address_v4>{}; }};
    // The call needs a thread of its own, since it stays inside the query while the test goes on.
    auto answer =
        std::async(std::launch::async, [&] { return server::lan_server_addr(*control, blocking); });
    if (!entered.wait()) {
        release.open(); // the future's end waits for the query
        FAIL() << "the query did not start within 60 s";
    }
    {
        // If the lookup kept this mutex during its query, the test would block here, because the
        // query is released further down.
        std::unique_lock lock(control->server_info_mutex); // what a shutdown takes
        control->server_info.reset();
    }
    release.open();
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "the released query did not end within 60 s";
    // The lookup had read the record before the query began, so it still answers after the reset;
    // the next call finds no record and returns empty.
    ASSERT_TRUE(answer.get());
    EXPECT_FALSE(server::lan_server_addr(*control, server::LanAddressQueries{}));
}

// The real queries inside namespaces the test builds: a row per network layout.
TEST(LanAddress, RealInterfacesAndRoutesInANamespace) {
    if (!test::running_as_root()) {
        GTEST_SKIP() << "network namespaces need root";
    }
    using Commands = std::vector<std::vector<std::string>>;
    // Sets both ends up, because a veth end has carrier only while its peer is up too.
    const auto veth = [](const std::string& name, const std::string& address) {
        return Commands{{"ip", "link", "add", name, "type", "veth", "peer", "name", name + "p"},
                        {"ip", "addr", "add", address, "dev", name},
                        {"ip", "link", "set", name, "up"},
                        {"ip", "link", "set", name + "p", "up"}};
    };
    // Appends b after a; a route has to follow the address that makes its gateway reachable.
    const auto join = [](Commands a, const Commands& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    struct Case {
        const char* name;
        Commands setup;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"only lo", {}, "127.0.0.1"},
        {"routeless veth", veth("mv0", "10.0.0.5/24"), "10.0.0.5"},
        {"second veth with the default route",
         join(join(veth("mv0", "10.1.0.5/24"), veth("mv1", "192.168.1.20/24")),
              {{"ip", "route", "add", "default", "via", "192.168.1.1", "dev", "mv1"}}),
         "192.168.1.20"},
        {"default route via lo beside a routeless veth",
         join(veth("mv0", "10.0.0.5/24"), {{"ip", "route", "add", "default", "dev", "lo"}}),
         "10.0.0.5"},
        {"only link-local", veth("mv0", "169.254.10.10/16"), "169.254.10.10"},
    };
    const auto control = running_on(6601);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new namespace for each row lets the rows reuse the name mv0 and keeps routes from
        // leaking into the next one.
        auto ns = test::Netns::create();
        ASSERT_TRUE(ns);
        for (const auto& command : c.setup) {
            ASSERT_EQ(ns->exec(command), 0) << command[0] << " " << command[1] << " " << command[2];
        }
        std::optional<server::LanSocketAddress> chosen;
        // No queries are passed here, so the defaults look at the namespace's own interfaces and
        // routes; the result comes out through the captured variable.
        ASSERT_TRUE(
            test::in_netns(ns->name(), [&] { chosen = server::lan_server_addr(*control); }));
        ASSERT_TRUE(chosen);
        EXPECT_EQ(chosen->to_string(), std::string(c.expected) + ":6601");
    }
}
