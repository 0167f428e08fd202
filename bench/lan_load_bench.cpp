// The LAN server under load, as the program runs it (movanith-lan-harness) in a network namespace
// of its own: 200 concurrent keep-alive clients for 20 s mixing /api/movies, /api/movie/{id} and
// 64 KiB ranges of /media, first alone, then with 1,000 silent and half-sent connections held
// open, then opening a new connection per request ("Connection: close"). Prints requests per
// second, p99 latency, errors and the server's RSS for each run. Goals: 0 errors; p99 with the
// held connections within 1.5x of p99 without; with a connection per request no listen-queue
// overflow (the backlog is 128) and p99 <= 150 ms. `bench_lan_load per-request` runs the last run
// alone, for A/B pairs of that figure on a shared machine.

#include "loopback_client.hpp"
#include "platform/process.hpp"
#include "support/lan_harness.hpp"
#include "support/media_clips.hpp"
#include "support/netns.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"
#include "util/numbers.hpp"
#include "util/text.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace platform = movanith::platform;
namespace test = movanith::test;
namespace util = movanith::util;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Each client is a thread with one connection at a time, so up to 200 requests are in progress at
// once.
constexpr int clients = 200;
constexpr auto run_length = 20s;
// Split by the parity of the index: half stay silent, half send part of a header.
constexpr int held_connections = 1000;
constexpr std::size_t range_bytes = 64 * 1024;

using movanith::bench::send_all;

// A reply that never comes counts as an error, not a hang.
int connect_to(std::uint16_t port) {
    // Gives the descriptor, which the caller must close, or a negative number when the connection
    // fails.
    const int fd = movanith::bench::connect_loopback(port);
    if (fd >= 0) {
        // The limit is 10 s and 0 us for each recv, not for the whole reply: after 10 s without a
        // byte recv returns -1, which read_reply turns into status 0.
        timeval limit{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    return fd;
}

// One reply with a Content-Length body; its status, 0 when the connection failed.
unsigned read_reply(int fd, std::string& buffer) {
    // The buffer belongs to the connection and is kept between calls, so it may already hold the
    // start of this reply, or its whole header, before the first recv.
    std::size_t head_end;
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
        char chunk[16384];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        // 0 means that the server closed the connection, a negative value an error or the timeout.
        // Either way the reply is incomplete.
        if (n <= 0) {
            return 0;
        }
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
    std::string head = buffer.substr(0, head_end);
    // Header names may come in any case, so the search below works on lower-case text. The
    // parameter is an unsigned char because tolower is undefined for a negative char.
    std::transform(head.begin(), head.end(), head.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // The status follows the 9 characters of "HTTP/1.1 ", so "HTTP/1.1 200 OK" gives 200.
    const unsigned status =
        head.size() > 12 ? static_cast<unsigned>(std::atoi(head.c_str() + 9)) : 0;
    std::size_t length = 0;
    // The leading CRLF ties the match to the start of a header line. The 17 characters skipped are
    // the CRLF, the 14 of the name and the colon; atoll passes over the blank after it. Without
    // this header the length stays 0 and the reply ends with its headers.
    if (auto at = head.find("\r\ncontent-length:"); at != std::string::npos) {
        length = static_cast<std::size_t>(std::atoll(head.c_str() + at + 17));
    }
    // Where the reply ends in the buffer: a head of 200 characters, the 4 of the blank line and a
    // body of 65,536 make 65,740.
    const std::size_t total = head_end + 4 + length;
    while (buffer.size() < total) {
        char chunk[65536];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
            return 0;
        }
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
    // Takes off this reply alone; any bytes beyond it belong to the next one on the connection.
    buffer.erase(0, total);
    return status;
}

struct Target {
    std::string path;
    // With 0, as with a file of 64 KiB or less, the whole resource is asked for.
    std::uint64_t file_size = 0; // a /media file: a 64 KiB range of it is asked for
};

// requests counts the successful ones, as it is the number of latencies; failures are in errors.
// seconds is the measured length, which is a little over 20 s.
struct RunResult {
    std::uint64_t requests = 0;
    std::uint64_t errors = 0;
    double p99_ms = 0;
    double seconds = 0;
};

// Keep-alive clients reuse their connection; the others open a new one per request and ask the
// server to close it ("Connection: close"), the connect counted in the request's time.
enum class Connections { KeepAlive, OnePerRequest };

// Each thread keeps its latencies to itself and adds them to the pool under the mutex when it
// ends, so that the clients do not contend for the lock while they are measured. Throughput and
// p99 come from the pool.
RunResult run_clients(std::uint16_t port, const std::string& cookie,
                      const std::vector<Target>& targets,
                      Connections connections = Connections::KeepAlive) {
    const bool close_each = connections == Connections::OnePerRequest;
    std::mutex mutex;
    std::vector<double> latencies;
    std::atomic<std::uint64_t> errors{0};
    const auto start = Clock::now();
    const auto end = start + run_length;
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            // The seed depends on the client's index alone, so a client draws the same random
            // sequence in each run and the runs stay comparable.
            std::mt19937_64 random(static_cast<std::uint64_t>(c) * 7919u + 1);
            std::vector<double> mine;
            int fd = -1;
            std::string buffer;
            // Clients start at different targets and step through the list: with 9 targets, client
            // 0 starts at target 0 and client 10 at target 1. The time is checked between
            // requests, so one under way at the end is still finished and counted.
            for (std::size_t i = static_cast<std::size_t>(c); Clock::now() < end; ++i) {
                const auto started_at = Clock::now();
                if (fd < 0) {
                    // The buffer is emptied with each new connection, as bytes left from the last
                    // one would be read as the start of the next reply.
                    fd = connect_to(port);
                    buffer.clear();
                    if (fd < 0) {
                        ++errors;
                        continue;
                    }
                }
                const Target& target = targets[i % targets.size()];
                std::string request = "GET " + target.path +
                                      " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                      "\r\nCookie: " + cookie + "\r\n";
                unsigned wanted = 200;
                // The strict comparison keeps the subtraction from wrapping and the modulus above
                // zero.
                if (target.file_size > range_bytes) {
                    // For a file of 1,000,000 bytes, from is 0 to 934,463, so the last byte asked
                    // for is at most 999,998 and the range lies inside the file.
                    const std::uint64_t from = random() % (target.file_size - range_bytes);
                    request += "Range: bytes=" + std::to_string(from) + "-" +
                               std::to_string(from + range_bytes - 1) + "\r\n";
                    wanted = 206;
                }
                if (close_each) {
                    request += "Connection: close\r\n";
                }
                request += "\r\n";
                // A keep-alive client's time starts here, after any connect and after the request
                // is built.
                const auto sent_at = close_each ? started_at : Clock::now();
                // A failed send gives 0 as well, which matches no wanted status and so takes the
                // error path.
                const unsigned status = send_all(fd, request) ? read_reply(fd, buffer) : 0;
                // After a failure it is unknown what is still to come on the connection, so it is
                // dropped and the next round opens a new one. No latency is recorded.
                if (status != wanted) {
                    ++errors;
                    ::close(fd);
                    fd = -1;
                    continue;
                }
                mine.push_back(
                    std::chrono::duration<double, std::milli>(Clock::now() - sent_at).count());
                if (close_each) {
                    ::close(fd);
                    fd = -1;
                }
            }
            if (fd >= 0) {
                ::close(fd);
            }
            std::lock_guard lock(mutex);
            latencies.insert(latencies.end(), mine.begin(), mine.end());
        });
    }
    // Once the threads are joined, latencies has no other user and is read without the mutex.
    for (auto& thread : threads) {
        thread.join();
    }
    RunResult result;
    // Measured to the last join, so that the rate also covers the time of requests that ended
    // after the 20 s.
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    result.requests = latencies.size();
    result.errors = errors.load();
    if (!latencies.empty()) {
        // Below the size for any non-empty list: 10,000 latencies give index 9,900. nth_element
        // puts the right value there without sorting the rest.
        const std::size_t at = latencies.size() * 99 / 100;
        std::nth_element(latencies.begin(), latencies.begin() + static_cast<std::ptrdiff_t>(at),
                         latencies.end());
        result.p99_ms = latencies[at];
    }
    return result;
}

// Silent connections and ones whose header stops half-way, held until the vector goes.
struct HeldConnections {
    // Holds just the connections that were opened, so its size tells the caller how many of the
    // 1,000 succeeded.
    std::vector<int> fds;
    explicit HeldConnections(std::uint16_t port) {
        for (int i = 0; i < held_connections; ++i) {
            const int fd = connect_to(port);
            if (fd < 0) {
                continue;
            }
            // The text stops inside the X-Slow line, with no CRLF and no blank line, so the header
            // is never complete.
            if (i % 2 == 1) {
                (void)send_all(fd, "GET /api/movies HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
            }
            fds.push_back(fd);
        }
    }
    // The object owns the descriptors: its scope decides how long the connections stay open.
    ~HeldConnections() {
        for (int fd : fds) {
            ::close(fd);
        }
    }
};

// The namespace's count of connections dropped because a listen queue was full (what nstat shows
// as TcpExtListenOverflows), read on a thread inside the namespace.
std::optional<std::uint64_t> listen_overflows() {
    // /proc/self/net shows the namespace of the process's main thread, thread-self that of the
    // calling thread.
    const auto netstat = util::read_file_bytes("/proc/thread-self/net/netstat");
    if (!netstat) {
        return std::nullopt;
    }
    // Two "TcpExt:" lines: the names, then the values in the same order.
    const auto names_at = netstat->find("TcpExt:");
    // If the first search fails, npos + 1 is 0 and this one fails too; the test below covers both.
    const auto values_at = netstat->find("TcpExt:", names_at + 1);
    if (names_at == std::string::npos || values_at == std::string::npos) {
        return std::nullopt;
    }
    // Splits one line into words. Both lines begin with the word "TcpExt:", so a name and its
    // value have the same index.
    auto words = [&](std::size_t at) {
        std::vector<std::string> out;
        const auto line_end = netstat->find('\n', at);
        std::string word;
        // Without a newline line_end is npos, so the text's size bounds the loop as well.
        for (std::size_t i = at; i < line_end && i < netstat->size(); ++i) {
            if ((*netstat)[i] == ' ') {
                out.push_back(std::move(word));
                word.clear();
            } else {
                word += (*netstat)[i];
            }
        }
        // The last word has no blank after it, so it is added here.
        out.push_back(std::move(word));
        return out;
    };
    const auto names = words(names_at);
    const auto values = words(values_at);
    for (std::size_t i = 0; i < names.size() && i < values.size(); ++i) {
        if (names[i] == "ListenOverflows") {
            return static_cast<std::uint64_t>(std::stoull(values[i]));
        }
    }
    return std::nullopt;
}

// What the server itself spent: its CPU time (all threads) and how often its threads were
// switched out. On a shared machine these move far less with the load than the latencies do.
struct ServerCost {
    double cpu_seconds = 0;
    std::uint64_t switches = 0;
};

// Reads running totals, so the cost of a run is the difference of two calls. A figure that cannot
// be read stays 0.
ServerCost server_cost(pid_t pid) {
    ServerCost cost;
    const std::string process = "/proc/" + std::to_string(pid);
    if (const auto stat = util::read_file_bytes(process + "/stat")) {
        // Fields after the command's closing parenthesis; utime and stime are the 12th and 13th.
        std::istringstream fields(stat->substr(stat->rfind(')') + 2));
        std::string field;
        double ticks = 0;
        // The count starts at 1 with the process state, the first field after the name. Fields 12
        // and 13 are added up in clock ticks: 150 and 50 at 100 ticks a second make 2 s.
        for (int i = 1; i <= 13 && fields >> field; ++i) {
            if (i >= 12) {
                ticks += std::stod(field);
            }
        }
        cost.cpu_seconds = ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
    std::error_code ec;
    // There is one entry per thread, as the kernel counts switches by thread. With ec, a directory
    // that cannot be opened gives an empty loop instead of an exception.
    for (const auto& task : fs::directory_iterator(process + "/task", ec)) {
        const auto status = util::read_file_bytes(task.path() / "status");
        // A thread may end between the listing and this read.
        if (!status) {
            continue;
        }
        // The first name is also the tail of the second. find takes the first match, so this
        // relies on the kernel writing the voluntary line before the nonvoluntary one.
        for (const char* name : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
            if (const auto at = status->find(name); at != std::string::npos) {
                cost.switches += std::stoull(status->substr(at + std::strlen(name)));
            }
        }
    }
    return cost;
}

// The figure stays text with the kernel's unit, such as "12345 kB", as it is just printed. A "?"
// stands for one that cannot be read and does not stop the run.
std::string server_rss(pid_t pid) {
    const auto status = util::read_file_bytes("/proc/" + std::to_string(pid) + "/status");
    if (!status) {
        return "?";
    }
    const auto at = status->find("VmRSS:");
    if (at == std::string::npos) {
        return "?";
    }
    const auto line_end = status->find('\n', at);
    return std::string(
        util::trim(status->substr(at + 6, line_end - at - 6), util::Blanks::AsciiSpace));
}

// The rate is that of the successful requests. A run lasts at least 20 s, so seconds is not zero
// here.
void print(const std::string& name, const RunResult& r, const std::string& rss) {
    std::cout << name << ": " << util::format_fixed(r.requests / r.seconds, 0) << " req/s, p99 "
              << util::format_fixed(r.p99_ms, 2) << " ms, " << r.errors << " errors, " << r.requests
              << " requests, server RSS " << rss << std::endl;
}

// One request on a connection of its own (inside the namespace); the reply's status and body.
std::optional<std::pair<unsigned, std::string>> fetch(std::uint16_t port,
                                                      const std::string& request) {
    const int fd = connect_to(port);
    if (fd < 0 || !send_all(fd, request)) {
        return std::nullopt;
    }
    std::string buffer;
    std::string all;
    char chunk[65536];
    // Reads until the server closes and does not look at Content-Length, so the request must carry
    // "Connection: close"; on a connection kept open this would wait for the 10 s limit.
    for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) {
        all.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    const auto head_end = all.find("\r\n\r\n");
    if (head_end == std::string::npos || all.size() < 12) {
        return std::nullopt;
    }
    return std::pair{static_cast<unsigned>(std::atoi(all.c_str() + 9)), all.substr(head_end + 4)};
}

} // namespace

int main(int argc, char** argv) {
    const bool per_request_only = argc > 1 && std::string_view(argv[1]) == "per-request";
    if (!test::running_as_root()) {
        std::cout << "bench_lan_load: skipped (a network namespace needs root)" << std::endl;
        return 0;
    }
    platform::raise_descriptor_limit(); // the clients and the held connections
    auto netns = test::Netns::create();
    if (!netns) {
        std::cerr << "bench_lan_load: no network namespace" << std::endl;
        return 1;
    }
    test::TempDir dir("movanith-lan-load");
    const fs::path places = dir / "places";
    fs::create_directories(places);
    // Clips of a few MiB, so that the ranges fall all over the file.
    for (int i = 0; i < 3; ++i) {
        test::ClipSpec spec = test::h264_aac_mp4();
        // Lengths of 10, 11 and 12 s. At the 3 Mbit/s asked for, 10 s come to about 3.75 MB, far
        // over 64 KiB, so the media requests use ranges.
        spec.seconds = 10.0 + i;
        spec.width = 640;
        spec.height = 360;
        spec.extra_args = {"-b:v", "3M"};
        if (auto copied = test::copy_clip(spec, places / ("Film " + std::to_string(i) + ".mp4"));
            !copied) {
            std::cerr << "bench_lan_load: " << copied.error().message << std::endl;
            return 1;
        }
    }
    auto harness = test::LanHarness::start(
        {dir / "data", {places}, true, dir / "harness.log", {}, netns->name()});
    if (!harness) {
        std::cerr << "bench_lan_load: the harness did not start; see its log" << std::endl;
        return 1;
    }
    const auto port = static_cast<std::uint16_t>(harness->port());
    // The same control value serves as the bearer token of the pairing request and as the cookie
    // of the requests after it.
    const std::string cookie = "movanith_access=" + harness->control();

    int status = 0;
    const bool entered = test::in_netns(netns->name(), [&] {
        const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
        auto paired = fetch(port, "POST /api/access HTTP/1.1\r\n" + host +
                                      "Authorization: Bearer " + harness->control() +
                                      "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        // The runs start once the backfill after the refresh (probes, covers) is done: its
        // ffmpeg runs are not the server's load.
        const auto backfill_deadline = Clock::now() + 120s;
        std::optional<std::pair<unsigned, std::string>> listed;
        // Declared outside the loop, as the targets are built from the last list read.
        util::Json movies;
        for (;;) {
            listed = fetch(port, "GET /api/movies HTTP/1.1\r\n" + host + "Cookie: " + cookie +
                                     "\r\nConnection: close\r\n\r\n");
            // A failure here is not retried. The return leaves just the lambda, so main still
            // stops the harness before it returns the status.
            if (!paired || !listed || listed->first != 200) {
                std::cerr << "bench_lan_load: pairing or the movie list failed" << std::endl;
                status = 1;
                return;
            }
            movies = util::Json::parse(listed->second, nullptr, false);
            // all_of is true for an empty list, so emptiness is tested first; otherwise the runs
            // could start before a film is listed.
            const bool covered =
                movies.is_array() && !movies.empty() &&
                std::all_of(movies.begin(), movies.end(), [](const util::Json& movie) {
                    return movie.value("cover", util::Json()).is_string();
                });
            if (covered) {
                break;
            }
            if (Clock::now() > backfill_deadline) {
                std::cerr << "bench_lan_load: the covers did not come within 120 s: "
                          << listed->second << std::endl;
                status = 1;
                return;
            }
            std::this_thread::sleep_for(200ms);
        }
        // Three targets per film, /api/movies repeated for each, so that 3 films give 9 targets
        // and each kind of request is about a third of the load.
        std::vector<Target> targets;
        for (const auto& movie : movies) {
            const std::string path = movie.value("path", "");
            std::error_code ec;
            // The harness runs on the same file system, so the size is read directly. If that
            // fails, the target gets 0 and the file is asked for whole.
            const auto size = fs::file_size(path, ec);
            targets.push_back({"/api/movies", 0});
            targets.push_back({"/api/movie/" + std::to_string(movie.value("id", 0)), 0});
            targets.push_back({"/media" + test::encode_url_path(path), ec ? 0 : size});
        }
        if (targets.empty()) {
            std::cerr << "bench_lan_load: the library is empty" << std::endl;
            status = 1;
            return;
        }
        RunResult alone;
        RunResult loaded;
        // Starts at the full number, and the two results at zero, so that a per-request run, which
        // skips the block below, is judged by its own errors alone.
        std::size_t held = held_connections;
        if (!per_request_only) {
            alone = run_clients(port, cookie, targets);
            print("200 clients", alone, server_rss(harness->pid()));
            std::string rss;
            {
                // The inner scope keeps the connections open through the run and the RSS reading,
                // and closes them before the last run.
                HeldConnections idle(port);
                held = idle.fds.size();
                loaded = run_clients(port, cookie, targets);
                rss = server_rss(harness->pid());
            }
            print("200 clients + " + std::to_string(held) + " silent/half-sent", loaded, rss);
            const double ratio = alone.p99_ms > 0 ? loaded.p99_ms / alone.p99_ms : 0;
            std::cout << "p99 ratio (held / alone): " << util::format_fixed(ratio, 2)
                      << " (goal <= 1.5); errors " << alone.errors + loaded.errors << " (goal 0)"
                      << "; load " << movanith::bench::load_average() << std::endl;
        }

        // The counter runs on from one run to the next, so the run's share is the difference of
        // two readings. Both are taken inside the lambda, where the calling thread is in the
        // server's namespace.
        const auto overflows_before = listen_overflows();
        const ServerCost cost_before = server_cost(harness->pid());
        const RunResult fresh = run_clients(port, cookie, targets, Connections::OnePerRequest);
        const ServerCost cost_after = server_cost(harness->pid());
        const auto overflows_after = listen_overflows();
        print("200 clients, a new connection per request", fresh, server_rss(harness->pid()));
        const std::string overflows = overflows_before && overflows_after
                                          ? util::format_uint(*overflows_after - *overflows_before)
                                          : std::string("unknown");
        std::cout << "new connection per request: listen overflows " << overflows
                  << " (goal 0), p99 " << util::format_fixed(fresh.p99_ms, 2)
                  << " ms (goal <= 150), errors " << fresh.errors << " (goal 0); load "
                  << movanith::bench::load_average() << std::endl;
        // At least 1, so that a run without a success does not divide by zero. As an example, 2 s
        // of CPU over 10,000 requests is printed as 200 us.
        const double served = fresh.requests > 0 ? static_cast<double>(fresh.requests) : 1.0;
        std::cout << "new connection per request, server's cost per request: "
                  << util::format_fixed(
                         (cost_after.cpu_seconds - cost_before.cpu_seconds) * 1e6 / served, 0)
                  << " us CPU, "
                  << util::format_fixed(
                         static_cast<double>(cost_after.switches - cost_before.switches) / served,
                         1)
                  << " context switches" << std::endl;
        // Errors, or held connections that could not be opened, set the exit status. The latency
        // and overflow goals are printed and do not change it.
        if (alone.errors + loaded.errors + fresh.errors != 0 || held != held_connections) {
            status = 1;
        }
    });
    if (!entered) {
        std::cerr << "bench_lan_load: cannot enter the namespace" << std::endl;
        return 1;
    }
    // Stands after the lambda, so it is reached after its early returns as well.
    if (!harness->stop()) {
        std::cerr << "bench_lan_load: the harness did not shut down cleanly" << std::endl;
        status = 1;
    }
    return status;
}
