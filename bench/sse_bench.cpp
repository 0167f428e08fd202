// Event fan-out: 1,000 open /api/sse streams through the real LAN router and server, started in
// this process so that it publishes on the bus itself (events::publish_cast_state); 100 cast
// events, 20 ms apart. For each event, the time from its publication until the last stream has
// it; and the server's memory per idle stream (the process's RSS growth over the streams, the
// client's own share being a few hundred bytes each); beside them the server's CPU time per
// event, which the machine's other load does not change as it does the times. Goal: every event at
// all 1,000 streams within 50 ms (p99), at most 10 KiB per idle stream.

#include "cast/hub.hpp"
#include "events/sse_bus.hpp"
#include "http/listen.hpp"
#include "http/server.hpp"
#include "library/database.hpp"
#include "loopback_client.hpp"
#include "server/capability.hpp"
#include "server/lan_router.hpp"
#include "server/state.hpp"
#include "util/trigger.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <malloc.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace http = movanith::http;
namespace server = movanith::server;
namespace events = movanith::events;
namespace util = movanith::util;
using Clock = std::chrono::steady_clock;

// Each stream takes two descriptors in this process, the client's end and the server's, so the
// open-file limit must be above 2,000 before the run can get past opening the streams.
constexpr int streams = 1000;
constexpr int event_count = 100;
constexpr auto event_gap = std::chrono::milliseconds(20);
constexpr int server_threads = 2; // as the program runs its runtime

// std::exit does not unwind main, so its locals are not destroyed. Destroying a still joinable
// std::thread would call std::terminate and lose the exit code.
[[noreturn]] void die(const std::string& message) {
    std::cerr << "bench_sse: " << message << std::endl;
    std::exit(1);
}

// The kernel writes the line as a label, blanks and a number in kB; strtol skips the blanks and
// stops at the unit. Without such a line the result is 0.
long rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    return 0;
}

int connect_loopback(std::uint16_t port) {
    int fd = movanith::bench::connect_loopback(port);
    if (fd < 0) {
        die("cannot connect");
    }
    return fd;
}

// The receiver is taken by value so that it lives in the coroutine's frame for as long as the
// server waits on it.
boost::asio::awaitable<void> wait(util::TriggerReceiver receiver) {
    co_await receiver.wait();
}

// CPU time the server's io threads have used so far (user and system), in milliseconds: the
// fan-out's cost whatever else the machine runs meanwhile.
double io_cpu_ms(std::vector<std::thread>& threads) {
    double total = 0;
    for (auto& thread : threads) {
        clockid_t clock{};
        timespec used{};
        if (::pthread_getcpuclockid(thread.native_handle(), &clock) == 0 &&
            ::clock_gettime(clock, &used) == 0) {
            total +=
                static_cast<double>(used.tv_sec) * 1e3 + static_cast<double>(used.tv_nsec) / 1e6;
        }
    }
    return total;
}

// Nearest rank over a sorted copy, so the caller's order is kept. With 100 values, 0.99 gives
// 98.01 + 0.5, cut to index 98, the second largest; 1.0 gives index 99, the largest. The values
// must not be empty, because size() - 1 would wrap around; main checks that first.
double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[index];
}

struct Stream {
    int fd = -1;
    // Bytes received after the last line break: the start of a line whose rest is still to come.
    std::string pending;
    int next_event = 0; // the index of the next event this stream waits for
};

} // namespace

int main() {
    // A writable array, because mkdtemp puts the name it made in place of the X characters.
    char pattern[] = "/tmp/movanith-sse-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        die("mkdtemp failed");
    }
    const fs::path dir = pattern;

    boost::asio::io_context io;
    boost::asio::thread_pool pool(2);
    auto db = movanith::library::open_library_database(dir);
    if (!db) {
        die(db.error().message);
    }
    server::LanRouterState state;
    state.cover_dir = dir / "cover";
    fs::create_directories(state.cover_dir);
    auto control = server::generate_capability();
    auto media = server::generate_capability();
    auto desktop = server::generate_capability();
    if (!control || !media || !desktop) {
        die("no capabilities");
    }
    state.capabilities = {*control, *media, *desktop};
    state.db = *db;
    state.bus = std::make_shared<events::SseBus>();
    state.hub = std::make_shared<movanith::cast::CastHub>();
    state.control = std::make_shared<server::ServerControl>();
    state.media_roots = std::make_shared<server::MediaRootCache>();
    auto bus = state.bus;
    http::Handler service = server::build_lan_router(state, pool);
    // Port 0 lets the kernel choose a free port, which is read back below for the clients. The
    // backlog of 1024 leaves room for all the streams' connections.
    auto listener = http::listen_tcp_v4("127.0.0.1", 0, 1024);
    if (!listener || !http::set_non_blocking(**listener)) {
        die("cannot listen");
    }
    const std::uint16_t port = http::local_port(**listener).value_or(0);
    auto made = http::Server::adopt(io.get_executor(), **listener, std::move(service),
                                    http::ServerOptions{});
    if (!made) {
        die(made.error().message);
    }
    auto [trigger, receiver] = util::make_trigger();
    // Spawned before the threads start: io.run() returns at once when the context has no work, and
    // the threads would then end before serving anything.
    boost::asio::co_spawn(io, (*made)->serve(wait(std::move(receiver))), boost::asio::detached);
    std::vector<std::thread> threads;
    for (int i = 0; i < server_threads; ++i) {
        threads.emplace_back([&io] { io.run(); });
    }

    // Open the streams and wait until every one has subscribed.
    const std::string request =
        "GET /api/sse HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + control->value +
        "\r\nAccept: text/event-stream\r\n\r\n";
    // Both baselines are taken with the server already up, so its fixed cost stays out of the
    // growth per stream.
    const long rss_before = rss_kib();
    const std::size_t heap_before = ::mallinfo2().uordblks;
    std::vector<Stream> open(streams);
    int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    for (int i = 0; i < streams; ++i) {
        open[i].fd = connect_loopback(port);
        if (::send(open[i].fd, request.data(), request.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request.size())) {
            die("cannot send the request");
        }
        epoll_event interest{};
        interest.events = EPOLLIN;
        // The event carries the stream's index in the vector, which the reader uses to find it
        // again, so the vector must keep its order and size from here on.
        interest.data.u32 = static_cast<std::uint32_t>(i);
        ::epoll_ctl(epoll, EPOLL_CTL_ADD, open[i].fd, &interest);
    }
    const auto subscribe_start = Clock::now();
    while (bus->subscriber_count() < static_cast<std::size_t>(streams)) {
        if (Clock::now() - subscribe_start > std::chrono::seconds(30)) {
            die("only " + std::to_string(bus->subscriber_count()) + " streams subscribed");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500)); // let the replies' heads go out
    const long rss_streams = rss_kib();
    const std::size_t heap_streams = ::mallinfo2().uordblks;

    // The reader: every data line carries the event's index as its position.
    std::vector<Clock::time_point> published(event_count);
    std::vector<Clock::time_point> last_arrival(event_count);
    std::vector<int> arrivals(event_count, 0);
    std::thread reader([&] {
        std::vector<epoll_event> ready(256);
        std::vector<char> buffer(64 * 1024);
        int complete = 0;
        // Publishing takes about 2 seconds (100 times 20 ms); the limit ends the run when some
        // stream never gets every event. The 100 ms timeout of epoll_wait lets the loop check it
        // while nothing arrives.
        const auto give_up = Clock::now() + std::chrono::seconds(60);
        while (complete < streams && Clock::now() < give_up) {
            int n = ::epoll_wait(epoll, ready.data(), static_cast<int>(ready.size()), 100);
            // One time for the whole batch, taken before any of it is read, so that parsing one
            // stream's bytes does not delay the arrival noted for the next in the batch.
            const auto now = Clock::now();
            for (int k = 0; k < n; ++k) {
                Stream& stream = open[ready[k].data.u32];
                // One read per report is enough: the interest is level-triggered, so bytes left in
                // the socket are reported again by the next epoll_wait.
                ssize_t got = ::recv(stream.fd, buffer.data(), buffer.size(), 0);
                if (got <= 0) {
                    continue;
                }
                stream.pending.append(buffer.data(), static_cast<std::size_t>(got));
                std::size_t line_end;
                while ((line_end = stream.pending.find('\n')) != std::string::npos) {
                    std::string line = stream.pending.substr(0, line_end);
                    stream.pending.erase(0, line_end + 1);
                    auto key = line.find("\"positionSecs\":");
                    if (line.rfind("data: ", 0) != 0 || key == std::string::npos) {
                        continue;
                    }
                    // The key with its quotes and colon is 15 characters long. Position 7 becomes
                    // index 6, and the hub's initial position 0 becomes -1, which is dropped
                    // below.
                    int index = std::atoi(line.c_str() + key + 15) - 1;
                    // Events count strictly in order. A stream that misses index 5 keeps waiting
                    // for it and ignores 6 to 99, so all of these end up short of an arrival.
                    if (index < 0 || index >= event_count || index != stream.next_event) {
                        continue;
                    }
                    ++stream.next_event;
                    last_arrival[index] = std::max(last_arrival[index], now);
                    ++arrivals[index];
                    if (stream.next_event == event_count) {
                        ++complete;
                    }
                }
            }
        }
    });

    movanith::cast::CastState cast;
    cast.device_id = "bench";
    cast.device_name = "Bench TV";
    cast.movie_id = 1;
    cast.title = "Bench Film";
    cast.playing = true;
    // Read after the streams are open, so connecting and subscribing are not charged to the
    // events.
    const double cpu_before = io_cpu_ms(threads);
    for (int i = 0; i < event_count; ++i) {
        cast.position_secs = i + 1; // 0 would be the hub's own state at subscription
        // Taken before the call, so the time spent inside publishing is part of the latency.
        published[i] = Clock::now();
        events::publish_cast_state(*bus, cast);
        std::this_thread::sleep_for(event_gap);
    }
    reader.join();
    // The reader has ended, so the deliveries it waited for are included, and the io threads still
    // run, so their clocks can be read.
    const double cpu_per_event = (io_cpu_ms(threads) - cpu_before) / event_count;

    std::vector<double> latencies;
    int missing = 0;
    for (int i = 0; i < event_count; ++i) {
        // An event that fell short at even one stream has no true last arrival. It stays out of
        // the percentiles and makes the run fail instead.
        if (arrivals[i] < streams) {
            ++missing;
            continue;
        }
        latencies.push_back(
            std::chrono::duration<double, std::milli>(last_arrival[i] - published[i]).count());
    }
    if (latencies.empty()) {
        die("no event reached every stream");
    }
    // The readings are already in KiB: growth of 8,000 KiB over 1,000 streams is 8.0 each. The
    // heap figure printed below is in bytes and is divided by 1024 first.
    const double per_stream =
        static_cast<double>(rss_streams - rss_before) / static_cast<double>(streams);
    std::printf("sse fan-out to %d streams, %d events %lld ms apart: until the last stream has "
                "it p50 %.1f ms, p99 %.1f ms, max %.1f ms (goal p99 <= 50 ms)%s\n",
                streams, event_count, static_cast<long long>(event_gap.count()),
                percentile(latencies, 0.5), percentile(latencies, 0.99), percentile(latencies, 1.0),
                missing ? " SOME EVENTS DID NOT REACH EVERY STREAM" : "");
    std::printf("sse server CPU per event (its %d io threads, user and system, the loopback "
                "delivery included): %.2f ms\n",
                server_threads, cpu_per_event);
    std::printf("sse memory per idle stream: %.1f KiB (goal <= 10 KiB), of it allocated on the "
                "heap %.1f KiB\n",
                per_stream, static_cast<double>(heap_streams - heap_before) / 1024.0 / streams);

    for (auto& stream : open) {
        ::close(stream.fd);
    }
    ::close(epoll);
    (*made)->stop();
    // Makes run() return in both threads even if operations are still pending; otherwise the joins
    // could wait for them.
    io.stop();
    for (auto& thread : threads) {
        thread.join();
    }
    pool.join();
    std::error_code ec;
    fs::remove_all(dir, ec);
    // The exit code tells whether every event reached every stream. The time and memory goals are
    // printed but do not change it.
    return missing == 0 ? 0 : 1;
}
