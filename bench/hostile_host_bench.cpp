// One unfriendly host against the LAN server as the program runs it (movanith-lan-harness), each
// phase in a network namespace of its own:
//  - stalled writers: with a descriptor limit of 1,200 (a cap of 536), the host fills the cap with
//    connections that each pipeline 60 requests for the phone page's largest script and never
//    read, then opens 20 more a second for 15 s; a paired client asks for /api/movies every
//    120 ms meanwhile. Prints its statuses and the send queue the stalled connections pin in the
//    kernel (goal: every paired request 200).
//  - half-sent heads: 10,000 connections each send 16,000 bytes of a head and wait. Prints the
//    server's RSS idle, once every byte is read, and after they are gone (goals: under 100 MB
//    with them, within 10 MB of idle after).

#include "loopback_client.hpp"
#include "platform/process.hpp"
#include "support/lan_harness.hpp"
#include "support/netns.hpp"
#include "support/proc_stats.hpp"
#include "support/temp_dir.hpp"
#include "util/numbers.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace test = movanith::test;
namespace util = movanith::util;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using movanith::bench::connect_loopback;
using movanith::bench::send_all;

// Each phase gets a fresh namespace and server from start, runs as a function inside that
// namespace, and returns whether its goal was met. Both phases hold many raw loopback connections
// open and read the socket table to see what waits in the kernel on the server's side. A missed
// goal or an unclean stop sets the exit status but lets the next phase run, while a server that
// does not start or a namespace that cannot be entered ends the program at once.
constexpr unsigned stalling_descriptors = 1200;
constexpr int half_heads = 10000;
constexpr double heads_goal_mb = 100.0;
constexpr double after_goal_mb = 10.0;

// One request on a connection of its own: the status (0 when no reply came) and the body.
std::pair<unsigned, std::string> fetch(std::uint16_t port, const std::string& request) {
    const std::string reply = movanith::bench::exchange_once(port, request);
    // The body starts four bytes past the first blank line's position: in a reply of "HTTP/1.1 200
    // OK", a blank line and "hi", the match is at 15 and the body at 19. Without a blank line the
    // body is empty.
    const auto body = reply.find("\r\n\r\n");
    return {movanith::bench::reply_status(reply),
            body == std::string::npos ? std::string() : reply.substr(body + 4)};
}

// host and extra are pasted in as they are, so each must be empty or made of whole header lines
// ending in CRLF.
std::string get(const std::string& target, const std::string& host, const std::string& extra = {}) {
    return "GET " + target + " HTTP/1.1\r\n" + host + extra + "Connection: close\r\n\r\n";
}

// Fetches each script the page names and keeps the longest body answered with 200; the first wins
// a tie, and the result is empty if none qualifies. The page is held in a named string because the
// regex iterator points into it.
std::string largest_script(std::uint16_t port, const std::string& host) {
    const std::string page = fetch(port, get("/", host)).second;
    std::string largest;
    std::size_t size = 0;
    const std::regex script("/assets/[A-Za-z0-9_.-]+\\.js");
    for (std::sregex_iterator it(page.begin(), page.end(), script), end; it != end; ++it) {
        const auto [status, body] = fetch(port, get(it->str(), host));
        if (status == 200 && body.size() > size) {
            largest = it->str();
            size = body.size();
        }
    }
    return largest;
}

void close_all(std::vector<int>& fds) {
    for (int fd : fds) {
        ::close(fd);
    }
    fds.clear();
}

// Members are destroyed in reverse order, so the harness goes before the namespace it runs in. An
// empty harness tells the caller that one of the two steps failed.
struct Started {
    std::optional<test::Netns> netns;
    std::optional<test::LanHarness> harness;
};

Started start(const test::TempDir& dir, const std::string& name, unsigned descriptors) {
    Started started;
    auto netns = test::Netns::create();
    if (!netns) {
        return started;
    }
    started.netns.emplace(std::move(*netns));
    test::LanHarnessOptions options{dir / name,           {}, false, dir / (name + ".log"), {},
                                    started.netns->name()};
    options.descriptor_limit = descriptors;
    started.harness = test::LanHarness::start(options);
    return started;
}

// The stalled writers' phase; false when a paired request failed.
bool stalled_writers(const test::LanHarness& harness) {
    const auto port = static_cast<std::uint16_t>(harness.port());
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    const std::string script = largest_script(port, host);
    // These requests carry no Connection: close, so HTTP/1.1 keeps the connection open for all
    // sixty, and the unread replies back up into the server's send queue.
    std::string pipelined;
    for (int i = 0; i < 60; ++i) {
        pipelined += "GET " + script + " HTTP/1.1\r\n" + host + "\r\n";
    }
    std::vector<int> attack;
    std::uint64_t opened = 0;
    // Called first by this thread and later only by the one started below, so attack and opened
    // need no lock.
    auto open_one = [&] {
        const int fd = connect_loopback(port);
        if (fd >= 0 && send_all(fd, pipelined)) {
            attack.push_back(fd);
            ++opened;
        } else if (fd >= 0) {
            ::close(fd);
        }
    };
    for (int i = 0; i < 536; ++i) {
        open_one();
    }
    std::atomic<bool> stop{false};
    std::size_t most_queued = 0;
    std::size_t most_total = 0;
    std::thread more([&] {
        while (!stop.load()) {
            // Two connections a pass with a 100 ms sleep make at most 20 a second; opening them
            // and scanning the table stretch each pass a little.
            for (int i = 0; i < 2; ++i) {
                open_one();
            }
            std::size_t total = 0;
            for (const test::TcpSocket& socket : test::tcp_sockets()) {
                // Both ends of a loopback connection are in this table; matching the local port
                // picks the server's end.
                if (socket.local_port == port && socket.state == 1) {
                    total += socket.send_queue;
                    most_queued = std::max(most_queued, socket.send_queue);
                }
            }
            // The largest sum seen in one pass, which need not be the pass that held the largest
            // single queue.
            most_total = std::max(most_total, total);
            std::this_thread::sleep_for(100ms);
        }
    });
    const std::string paired =
        get("/api/movies", host, "Authorization: Bearer " + harness.control() + "\r\n");
    std::map<unsigned, int> statuses;
    const auto end = Clock::now() + 15s;
    while (Clock::now() < end) {
        ++statuses[fetch(port, paired).first];
        std::this_thread::sleep_for(120ms);
    }
    // The thread still appends to attack until it is joined, so closing the sockets must wait for
    // that.
    stop.store(true);
    more.join();
    close_all(attack);
    int all = 0;
    std::cout << "stalled writers (cap 536, " << opened << " connections opened): paired";
    for (const auto& [status, count] : statuses) {
        all += count;
        std::cout << " " << count << " x "
                  << (status == 0 ? std::string("no reply") : std::to_string(status));
    }
    std::cout << " of " << all << "; server send queue at most "
              << util::format_fixed(static_cast<double>(most_queued) / 1024.0, 0)
              << " KiB per connection, "
              << util::format_fixed(static_cast<double>(most_total) / 1048576.0, 1)
              << " MiB in all; load " << movanith::bench::load_average() << std::endl;
    // Indexing adds a zero entry if no request got 200. With 100 replies of 200 and 2 missing, 100
    // is compared with 102 and the phase fails.
    return statuses[200] == all;
}

// The half-sent heads' phase; false when a goal is missed.
bool half_sent_heads(const test::LanHarness& harness) {
    const auto port = static_cast<std::uint16_t>(harness.port());
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    largest_script(port, host); // the server has served before it is measured
    const double idle = test::resident_mb(harness.pid());
    // The fill ends without a CRLF or blank line, so the server keeps waiting for the rest of the
    // head.
    const std::string head =
        "GET / HTTP/1.1\r\n" + host + "X-Fill: " + std::string(16000 - 64, 'x');
    std::vector<int> fds;
    const auto started = Clock::now();
    for (int i = 0; i < half_heads; ++i) {
        const int fd = connect_loopback(port);
        if (fd >= 0 && send_all(fd, head)) {
            fds.push_back(fd);
        } else if (fd >= 0) {
            ::close(fd);
        }
    }
    // Counts the server's open ends, then those with bytes it has not read yet: queues of 0, 0 and
    // 500 give {3, 1}.
    auto server_ends = [&] {
        std::pair<std::size_t, std::size_t> open_unread{0, 0};
        for (const test::TcpSocket& socket : test::tcp_sockets()) {
            if (socket.local_port == port && socket.state == 1) {
                ++open_unread.first;
                open_unread.second += socket.receive_queue != 0 ? 1 : 0;
            }
        }
        return open_unread;
    };
    double peak = test::resident_mb(harness.pid());
    // Memory is sampled while the server drains its queues. After 60 s the phase goes on
    // regardless, and the unread count is printed.
    for (auto until = Clock::now() + 60s; Clock::now() < until;) {
        peak = std::max(peak, test::resident_mb(harness.pid()));
        if (server_ends().second == 0) {
            break;
        }
        std::this_thread::sleep_for(100ms);
    }
    const auto [open, unread] = server_ends();
    peak = std::max(peak, test::resident_mb(harness.pid()));
    const double read_in = std::chrono::duration<double>(Clock::now() - started).count();
    close_all(fds);
    double after = test::resident_mb(harness.pid());
    // Waits until memory is within 1 MB of idle, for 30 s at most. From an idle 20 MB it stops
    // below 21, while the goal only asks for less than 30.
    for (auto until = Clock::now() + 30s; Clock::now() < until && after >= idle + 1.0;) {
        std::this_thread::sleep_for(100ms);
        after = test::resident_mb(harness.pid());
    }
    std::cout << "half-sent heads: " << half_heads << " sent 16,000 bytes each, " << open
              << " still open once read (" << unread << " unread) after "
              << util::format_fixed(read_in, 1) << " s; server RSS idle "
              << util::format_fixed(idle, 1) << " MB, with them " << util::format_fixed(peak, 1)
              << " MB (goal < " << util::format_fixed(heads_goal_mb, 0) << "), after "
              << util::format_fixed(after, 1) << " MB (goal < idle + "
              << util::format_fixed(after_goal_mb, 0) << "); load "
              << movanith::bench::load_average() << std::endl;
    return peak < heads_goal_mb && after < idle + after_goal_mb;
}

} // namespace

int main() {
    if (!test::running_as_root()) {
        std::cout << "bench_hostile_host: skipped (a network namespace needs root)" << std::endl;
        return 0;
    }
    // The second phase alone holds up to 10,000 sockets in this process.
    movanith::platform::raise_descriptor_limit();
    test::TempDir dir("movanith-hostile-host");
    int status = 0;
    struct Phase {
        const char* name;
        unsigned descriptors;
        bool (*run)(const test::LanHarness&);
    };
    for (const Phase& phase : {Phase{"stalled", stalling_descriptors, stalled_writers},
                               Phase{"heads", 0, half_sent_heads}}) {
        // Lives for one pass of the loop, so one phase's server and namespace are gone before the
        // next phase starts.
        Started started = start(dir, phase.name, phase.descriptors);
        if (!started.harness) {
            std::cerr << "bench_hostile_host: the harness did not start; see "
                      << (dir / (std::string(phase.name) + ".log")).string() << std::endl;
            return 1;
        }
        // Kept apart from the result of in_netns, which tells only whether the namespace was
        // entered.
        bool met = false;
        if (!test::in_netns(started.netns->name(), [&] { met = phase.run(*started.harness); })) {
            std::cerr << "bench_hostile_host: cannot enter the namespace" << std::endl;
            return 1;
        }
        if (!met) {
            status = 1;
        }
        if (!started.harness->stop()) {
            std::cerr << "bench_hostile_host: the harness did not shut down cleanly" << std::endl;
            status = 1;
        }
    }
    return status;
}
