// One unfriendly host among the LAN server's clients, against the server as the program runs it
// (movanith-lan-harness) in a network namespace of its own: what it does with its connections
// must neither lock a paired phone out nor hold the server's memory.

#include "platform/process.hpp"
#include "support/eventually.hpp"
#include "support/http_client.hpp"
#include "support/lan_harness.hpp"
#include "support/netns.hpp"
#include "support/proc_stats.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace movanith {
namespace {

using namespace std::chrono_literals;
using test::RawConnection;

struct Served {
    std::optional<test::Netns> netns;
    test::TempDir dir{"movanith-hostile-peer"};
    std::optional<test::LanHarness> harness;
};

// The harness in a namespace of its own; `descriptors` (0: ours) sets its descriptor limit, from
// which its connection cap follows.
void serve(Served& served, unsigned descriptors) {
    auto netns = test::Netns::create();
    ASSERT_TRUE(netns) << "no network namespace";
    served.netns.emplace(std::move(*netns));
    test::LanHarnessOptions options{served.dir / "data",        {}, false,
                                    served.dir / "harness.log", {}, served.netns->name()};
    options.descriptor_limit = descriptors;
    served.harness = test::LanHarness::start(options);
    ASSERT_TRUE(served.harness) << "the harness did not start";
}

// The phone page's largest script: what an unpaired client may ask for, as often as it likes.
std::string largest_script(const test::LanHarness& harness) {
    const auto port = static_cast<std::uint16_t>(harness.port());
    auto page = test::http_exchange(port, test::get_request("/"));
    if (!page) {
        return {};
    }
    std::string largest;
    std::size_t largest_size = 0;
    const std::regex script("/assets/[A-Za-z0-9_.-]+\\.js");
    for (std::sregex_iterator it(page->body.begin(), page->body.end(), script), end; it != end;
         ++it) {
        auto reply = test::http_exchange(port, test::get_request(it->str()));
        if (reply && reply->status == 200 && reply->body.size() > largest_size) {
            largest = it->str();
            largest_size = reply->body.size();
        }
    }
    return largest;
}

// An unpaired host that opens connections, pipelines 60 requests for the page's script on each
// and never reads, keeps every one of them in a write. A paired phone asking for the movie list
// meanwhile is answered every time: stalled replies nobody vouched for are what the cap takes
// back.
TEST(HostilePeer, APairedPhoneIsAnsweredWhileAnUnpairedHostStallsEveryConnection) {
    if (!test::running_as_root()) {
        GTEST_SKIP() << "a network namespace needs root";
    }
    Served served;
    // A cap of 64 connections.
    ASSERT_NO_FATAL_FAILURE(serve(served, 256));
    const test::LanHarness& harness = *served.harness;
    const auto port = static_cast<std::uint16_t>(harness.port());
    const bool entered = test::in_netns(served.netns->name(), [&] {
        const std::string script = largest_script(harness);
        ASSERT_FALSE(script.empty()) << "the phone page names no script";
        std::string pipelined;
        for (int i = 0; i < 60; ++i) {
            pipelined += test::get_request(script);
        }
        std::vector<RawConnection> stalled;
        auto open_one = [&] {
            RawConnection connection(port);
            if (connection.connected() && connection.send(pipelined)) {
                stalled.push_back(std::move(connection));
            }
        };
        for (int i = 0; i < 64; ++i) {
            open_one();
        }
        ASSERT_EQ(stalled.size(), 64u) << "the host could not fill the cap";
        // The host goes on opening connections, ten a second, each taking the slot that frees.
        std::atomic<bool> stop{false};
        std::thread more([&] {
            while (!stop.load()) {
                open_one();
                std::this_thread::sleep_for(100ms);
            }
        });
        const std::string paired =
            test::get_request("/api/movies", {"Authorization: Bearer " + harness.control()});
        std::vector<unsigned> statuses;
        for (int i = 0; i < 40; ++i) {
            auto reply = test::http_exchange(port, paired, 20s);
            statuses.push_back(reply ? reply->status : 0);
            std::this_thread::sleep_for(100ms);
        }
        stop.store(true);
        more.join();
        EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200u), 40)
            << "statuses (0: no reply): " << ::testing::PrintToString(statuses);
    });
    EXPECT_TRUE(entered) << "cannot enter the namespace";
    EXPECT_TRUE(served.harness->stop());
}

// The server's ends of the connections to `port` in this thread's namespace, and how many of
// them hold bytes the server has not read.
struct ServerEnds {
    std::size_t open = 0;
    std::size_t unread = 0;
};
ServerEnds server_ends(std::uint16_t port) {
    ServerEnds ends;
    for (const test::TcpSocket& socket : test::tcp_sockets()) {
        if (socket.local_port == port && socket.state == 1) {
            ++ends.open;
            ends.unread += socket.receive_queue != 0 ? 1 : 0;
        }
    }
    return ends;
}

// Connections that each send `bytes` of a head that never ends, every byte read by the server
// (or the connection closed by it) before it returns.
std::vector<RawConnection> half_sent_heads(std::uint16_t port, int count, std::size_t bytes) {
    const std::string head =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Fill: " + std::string(bytes - 40, 'x');
    std::vector<RawConnection> connections;
    connections.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        connections.emplace_back(port);
        EXPECT_TRUE(connections.back().connected() && connections.back().send(head)) << i;
    }
    ServerEnds ends;
    EXPECT_TRUE(test::eventually([&] {
        ends = server_ends(port);
        return ends.unread == 0;
    })) << "server ends still holding unread bytes: "
        << ends.unread << " of " << ends.open;
    return connections;
}

// Unpaired connections that each send most of the largest head allowed and wait: together they
// hold no more than the budget of heads still arriving (what each costs, and the server's memory
// with 10,000 of them, is measured by bench_hostile_host).
TEST(HostilePeer, HalfSentHeadsHoldNoMoreThanTheirBudget) {
    if (!test::running_as_root()) {
        GTEST_SKIP() << "a network namespace needs root";
    }
    platform::raise_descriptor_limit();
    Served served;
    ASSERT_NO_FATAL_FAILURE(serve(served, 0));
    const test::LanHarness& harness = *served.harness;
    const auto port = static_cast<std::uint16_t>(harness.port());
    constexpr std::size_t head_bytes = 16000;
    const bool entered = test::in_netns(served.netns->name(), [&] {
        ASSERT_FALSE(largest_script(harness).empty()) << "the server is not serving its page";
        // 600 heads hold 9.6 MB, within the 16 MiB budget: all stay.
        auto within = half_sent_heads(port, 600, head_bytes);
        EXPECT_EQ(server_ends(port).open, 600u);
        within.clear();
        ASSERT_TRUE(test::eventually([&] { return server_ends(port).open == 0; }));

        // 3,000 hold 48 MB: the server keeps about a budget's worth; a head that would go beyond
        // it is refused at once, so that what it read goes back before more is read.
        auto beyond = half_sent_heads(port, 3000, head_bytes);
        const std::size_t kept = server_ends(port).open;
        EXPECT_GT(kept, 500u);
        EXPECT_LT(kept, 1100u) << "heads kept of 16,000 bytes each, with a budget of 16 MiB";
        EXPECT_FALSE(beyond.front().wait_closed(0ms)) << "the oldest head was closed";
        auto refused = beyond.back().read_reply(10s);
        ASSERT_TRUE(refused) << "the head beyond the budget got no reply";
        EXPECT_EQ(refused->status, 503u);
    });
    EXPECT_TRUE(entered) << "cannot enter the namespace";
    EXPECT_TRUE(served.harness->stop());
}

} // namespace
} // namespace movanith
