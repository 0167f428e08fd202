// Unpaired clients holding request bodies, against the LAN server as the program runs it
// (movanith-lan-harness) in a network namespace of its own: 1,000 connections each announce a
// body of 2 MiB (Content-Length: 2097152) to POST /api/progress and send one byte of it a second;
// a closed one is opened again at once, so that 1,000 are always trying. Meanwhile a paired client
// asks for /api/movies. Prints the paired client's latency alone and under the tricklers, their
// ratio, its errors, and the server's peak RSS (goals: 0 errors, peak RSS under 64 MB).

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
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace test = movanith::test;
namespace util = movanith::util;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The same measuring loop runs twice with the same request, first against an otherwise idle server
// and then beside a second thread that keeps the tricklers going, so the two sets of figures can
// be compared directly. The connections are made inside the in_netns callback, and its verdict
// comes back through a captured status. The trickler set is filled before its thread starts,
// belongs to that thread while it runs, and is read again only after the join.
constexpr int tricklers = 1000;
constexpr auto attack_length = 15s;
constexpr double rss_goal_mb = 64.0;

using movanith::bench::connect_loopback;
using movanith::bench::send_all;

// The status of one reply on a connection of its own, 0 when it failed.
unsigned paired_request(std::uint16_t port, const std::string& request) {
    return movanith::bench::reply_status(movanith::bench::exchange_once(port, request));
}

struct Latencies {
    std::vector<double> ms;
    std::uint64_t errors = 0;

    // Sorts the samples in place and takes one of them without interpolating, since the cast cuts
    // the index down: with 200 samples, 0.99 * 199 = 197.01 picks index 197. No samples gives 0,
    // which main checks before dividing.
    double at(double quantile) {
        if (ms.empty()) {
            return 0;
        }
        std::sort(ms.begin(), ms.end());
        return ms[static_cast<std::size_t>(quantile * static_cast<double>(ms.size() - 1))];
    }
};

// Requests go one after another, so slower replies mean fewer samples. The deadline is checked
// only between requests, and the last one may overrun it. A failed request counts as an error and
// adds no latency. peak_rss is only ever raised, so the caller's starting value counts too.
Latencies measure(std::uint16_t port, const std::string& request, std::chrono::seconds length,
                  pid_t server, double& peak_rss) {
    Latencies result;
    const auto end = Clock::now() + length;
    while (Clock::now() < end) {
        const auto sent = Clock::now();
        if (paired_request(port, request) != 200) {
            ++result.errors;
        } else {
            result.ms.push_back(
                std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
        }
        peak_rss = std::max(peak_rss, test::resident_mb(server));
        std::this_thread::sleep_for(20ms);
    }
    return result;
}

// The 1,000 tricklers, each a connection that has sent its header and a first byte.
struct Tricklers {
    std::uint16_t port;
    std::string head;
    // One slot for each trickler; -1 marks a slot without a connection, which the next tick tries
    // to fill.
    std::vector<int> fds;
    std::uint64_t opened = 0;
    std::uint64_t refused = 0; // replies seen (the server's 401)

    // Returns either a connection with header and first body byte sent, or -1 with nothing left
    // open, so callers can store the result unchecked.
    int open_one() {
        const int fd = connect_loopback(port);
        if (fd >= 0 && send_all(fd, head + "[")) {
            ++opened;
            return fd;
        }
        if (fd >= 0) {
            ::close(fd);
        }
        return -1;
    }

    // One byte to each; one closed by the server is opened again.
    void tick() {
        for (int& fd : fds) {
            if (fd >= 0) {
                char reply[4096];
                // MSG_DONTWAIT keeps one quiet connection from holding up the rest. A result of 0
                // means the server closed its end, while EAGAIN only means that nothing has
                // arrived. After a reply the byte is still sent, so the slot is replaced once a
                // recv shows the end or a send fails.
                const ssize_t n = ::recv(fd, reply, sizeof reply, MSG_DONTWAIT);
                if (n > 0) {
                    ++refused;
                }
                const bool closed = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
                if (closed || !send_all(fd, "[")) {
                    ::close(fd);
                    fd = -1;
                }
            }
            if (fd < 0) {
                fd = open_one();
            }
        }
    }

    ~Tricklers() {
        for (int fd : fds) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
};

} // namespace

int main() {
    if (!test::running_as_root()) {
        std::cout << "bench_body_hold: skipped (a network namespace needs root)" << std::endl;
        return 0;
    }
    // This process holds a thousand sockets at once, close to the common soft limit of 1,024
    // descriptors.
    movanith::platform::raise_descriptor_limit();
    auto netns = test::Netns::create();
    if (!netns) {
        std::cerr << "bench_body_hold: no network namespace" << std::endl;
        return 1;
    }
    test::TempDir dir("movanith-body-hold");
    auto harness =
        test::LanHarness::start({dir / "data", {}, false, dir / "harness.log", {}, netns->name()});
    if (!harness) {
        std::cerr << "bench_body_hold: the harness did not start; see its log" << std::endl;
        return 1;
    }
    const auto port = static_cast<std::uint16_t>(harness->port());
    const pid_t server = harness->pid();
    int status = 0;
    // On Linux a network namespace belongs to a thread and passes to the threads it starts, so the
    // trickle thread must be created in here to reach the server.
    const bool entered = test::in_netns(netns->name(), [&] {
        const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
        const std::string paired = "GET /api/movies HTTP/1.1\r\n" + host +
                                   "Authorization: Bearer " + harness->control() +
                                   "\r\nConnection: close\r\n\r\n";
        double rss_alone = 0;
        Latencies alone = measure(port, paired, 5s, server, rss_alone);

        std::atomic<bool> stop{false};
        Tricklers attack{port,
                         "POST /api/progress HTTP/1.1\r\n" + host +
                             "Content-Type: application/json\r\nContent-Length: 2097152\r\n\r\n",
                         {}};
        // Filling the vector before the thread starts means it never grows while tick walks it.
        for (int i = 0; i < tricklers; ++i) {
            attack.fds.push_back(attack.open_one());
        }
        std::thread trickle([&] {
            while (!stop.load()) {
                attack.tick();
                // The one-second pause is split into ten so that a stop is noticed after about 100
                // ms.
                for (int i = 0; i < 10 && !stop.load(); ++i) {
                    std::this_thread::sleep_for(100ms);
                }
            }
        });
        double peak_rss = test::resident_mb(server);
        Latencies loaded =
            measure(port, paired, std::chrono::duration_cast<std::chrono::seconds>(attack_length),
                    server, peak_rss);
        // The counters are plain integers written by the thread, so the join has to come before
        // they are printed and before the destructor closes the sockets.
        stop.store(true);
        trickle.join();

        const double ratio = alone.at(0.99) > 0 ? loaded.at(0.99) / alone.at(0.99) : 0;
        std::cout << "paired alone: p50 " << util::format_fixed(alone.at(0.5), 2) << " ms, p99 "
                  << util::format_fixed(alone.at(0.99), 2) << " ms, " << alone.errors
                  << " errors, server RSS " << util::format_fixed(rss_alone, 1) << " MB"
                  << std::endl;
        std::cout << "paired + " << tricklers << " unpaired tricklers: p50 "
                  << util::format_fixed(loaded.at(0.5), 2) << " ms, p99 "
                  << util::format_fixed(loaded.at(0.99), 2) << " ms, " << loaded.errors
                  << " errors; trickler connections opened " << attack.opened << ", refused "
                  << attack.refused << std::endl;
        std::cout << "p99 ratio (tricklers / alone): " << util::format_fixed(ratio, 2)
                  << "; server peak RSS " << util::format_fixed(peak_rss, 1) << " MB (goal < "
                  << util::format_fixed(rss_goal_mb, 0) << "); errors "
                  << alone.errors + loaded.errors << " (goal 0)" << std::endl;
        // The latency ratio is printed but does not affect the exit status; a peak of exactly 64
        // MB fails.
        if (alone.errors + loaded.errors != 0 || peak_rss >= rss_goal_mb) {
            status = 1;
        }
    });
    if (!entered) {
        std::cerr << "bench_body_hold: cannot enter the namespace" << std::endl;
        return 1;
    }
    if (!harness->stop()) {
        std::cerr << "bench_body_hold: the harness did not shut down cleanly" << std::endl;
        status = 1;
    }
    return status;
}
