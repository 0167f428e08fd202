// Library file serving throughput: GET of a 1 GiB file from /media/… on loopback, once as one
// stream and once as 8 parallel range readers, against nginx serving the same file with
// sendfile, measured in the same run with the same client. Prints each throughput and the
// ratio ours / nginx (the goal is at least 1.0 for both), the median of 5 alternating rounds,
// with the machine's load beside it (other work on a shared machine moves the figures).

#include "events/sse_bus.hpp"
#include "library/database.hpp"
#include "library/places.hpp"
#include "loopback_client.hpp"
#include "platform/process.hpp"
#include "platform/runtime_sizes.hpp"
#include "server/capability.hpp"
#include "server/lan_server.hpp"
#include "server/state.hpp"
#include "util/numbers.hpp"

#include <arpa/inet.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace events = movanith::events;
namespace http = movanith::http;
namespace library = movanith::library;
namespace platform = movanith::platform;
namespace server = movanith::server;
namespace util = movanith::util;
namespace events = movanith::events;
using Clock = std::chrono::steady_clock;

// make_file writes this length in 1 MiB steps, so it must stay a multiple of 1 MiB or the file
// would come out longer than the length fetch checks for a whole-file GET.
constexpr std::uint64_t file_size = 1ull << 30;
// Must differ from 1, since measure takes a count of 1 to mean a plain GET without a Range header.
constexpr int parallel_readers = 8;
// An odd count makes the median a rate that was really measured, not a mean of two.
constexpr int rounds = 5;

// ---- a plain client, the same for both servers -------------------------------------------

using movanith::bench::connect_loopback;
using movanith::bench::load_average;
using movanith::bench::median;
using movanith::bench::send_all;

// GETs the target (with an optional Range) and reads the body to its end; answers the body
// bytes received, or nothing when the reply is not the expected status and length.
std::optional<std::uint64_t> fetch(std::uint16_t port, const std::string& target,
                                   const std::vector<std::string>& headers,
                                   std::optional<std::pair<std::uint64_t, std::uint64_t>> range) {
    int fd = connect_loopback(port);
    if (fd < 0) {
        return std::nullopt;
    }
    // Connection: close matters here: the read loop below has no other end than the server closing
    // the connection, so a kept-alive connection would leave it waiting after the last body byte.
    std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    for (const auto& line : headers) {
        request += line + "\r\n";
    }
    std::uint64_t expected = file_size;
    if (range) {
        request += "Range: bytes=" + util::format_uint(range->first) + "-" +
                   util::format_uint(range->second) + "\r\n";
        // Both ends of an HTTP byte range are inclusive, hence the + 1: bytes 0-134217727 are
        // 134217728 bytes.
        expected = range->second - range->first + 1;
    }
    request += "\r\n";
    if (!send_all(fd, request)) {
        ::close(fd);
        return std::nullopt;
    }
    // The buffer is overwritten by every recv. Body bytes are counted and dropped, so the client
    // spends little beyond the copy out of the socket and holds no 1 GiB reply in memory.
    std::vector<char> buffer(1 << 20);
    std::string head;
    std::uint64_t body = 0;
    bool in_body = false;
    while (true) {
        ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        // A receive error ends the loop just as a normal close does; the length check after the
        // loop tells a cut-off reply from a full one.
        if (n <= 0) {
            break;
        }
        if (in_body) {
            body += static_cast<std::uint64_t>(n);
            continue;
        }
        // The blank line that ends the headers may be split between two reads, so the bytes are
        // gathered and the whole of head is searched again each time.
        head.append(buffer.data(), static_cast<std::size_t>(n));
        auto end = head.find("\r\n\r\n");
        if (end != std::string::npos) {
            in_body = true;
            // The read that completes the headers usually brings the first body bytes too. With
            // 5000 bytes gathered and the blank line found at 200, the body starts at 204 and 4796
            // bytes are counted already.
            body = head.size() - (end + 4);
            head.resize(end);
        }
    }
    ::close(fd);
    // A range request must be answered with 206: a server that ignores Range and sends the whole
    // file with 200 fails here instead of entering the figures with eight times the data.
    const std::string status = range ? " 206 " : " 200 ";
    if (head.find(status) == std::string::npos || body != expected) {
        std::cerr << "bench_media: unexpected reply (" << body
                  << " body bytes): " << head.substr(0, head.find("\r\n")) << "\n";
        return std::nullopt;
    }
    return body;
}

// Bytes per second of one whole-file GET, or of `parallel_readers` range GETs at once.
std::optional<double> measure(std::uint16_t port, const std::string& target,
                              const std::vector<std::string>& headers, int readers) {
    // The clock covers connecting, the request, the transfer until close and, for several readers,
    // starting and joining the threads. Both servers bear the same client cost.
    const auto start = Clock::now();
    std::uint64_t total = 0;
    if (readers == 1) {
        auto got = fetch(port, target, headers, std::nullopt);
        if (!got) {
            return std::nullopt;
        }
        total = *got;
    } else {
        // One slot for each reader, sized before any thread starts. Each thread writes its own
        // element and the slots are read only after the joins, so no lock is needed.
        std::vector<std::optional<std::uint64_t>> results(static_cast<std::size_t>(readers));
        std::vector<std::thread> threads;
        const std::uint64_t part = file_size / static_cast<std::uint64_t>(readers);
        for (int i = 0; i < readers; ++i) {
            const std::uint64_t first = part * static_cast<std::uint64_t>(i);
            // The last reader runs to the end of the file and so takes up whatever the division
            // leaves over. With 8 readers a part is 134217728 bytes: reader 0 asks for
            // 0-134217727, reader 7 for 939524096-1073741823.
            const std::uint64_t last = i + 1 == readers ? file_size - 1 : first + part - 1;
            // i, first and last are captured by value because they change or go out of scope with
            // each turn of the loop. The rest is captured by reference and outlives the threads,
            // which are joined below.
            threads.emplace_back([&, i, first, last] {
                results[static_cast<std::size_t>(i)] =
                    fetch(port, target, headers, std::make_pair(first, last));
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
        for (const auto& result : results) {
            // One failed reader voids the whole measurement, since a sum over fewer bytes would
            // give a misleading rate.
            if (!result) {
                return std::nullopt;
            }
            total += *result;
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return static_cast<double>(total) / seconds;
}

// Tries to connect until something accepts, pausing 25 ms after each refusal: 200 tries, so about
// 5 seconds before it gives up. The probe connection is closed without sending a request.
bool wait_listening(std::uint16_t port) {
    for (int i = 0; i < 200; ++i) {
        int fd = connect_loopback(port);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
}

// Binds a socket to loopback with port 0, which makes the kernel choose an unused port, then reads
// the choice back with getsockname. The socket is closed before returning so that a server can
// bind the port itself.
std::uint16_t free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    socklen_t length = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// ---- the two servers ----------------------------------------------------------------------

bool make_file(const fs::path& path) {
    std::ofstream out(path, std::ios::binary);
    std::vector<char> block(1 << 20);
    std::uint64_t state = 0x9e3779b97f4a7c15ull;
    for (auto& c : block) {
        // A linear congruential generator modulo 2^64. Its low bits repeat after short periods, so
        // the byte is taken from the top of the state. The fixed seed gives the same content on
        // every run.
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        c = static_cast<char>(state >> 56);
    }
    for (std::uint64_t written = 0; written < file_size; written += block.size()) {
        block[0] = static_cast<char>(written >> 20); // no two blocks alike
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    // A failed write leaves the stream in a failed state that later writes do not clear, so one
    // test after the loop notices it.
    return static_cast<bool>(out);
}

// The LAN server as the program starts it (start_lan_server), on a runtime sized as the program
// sizes its own on this machine; only the address differs: loopback, on a free port.
class OurServer {
public:
    // Opens a library in app_dir, registers media_dir as a place in it, starts the io threads and
    // then the server on them. It may return false halfway; the destructor copes with whatever had
    // been started by then.
    bool start(const fs::path& app_dir, const fs::path& media_dir) {
        auto opened = library::open_library_database(app_dir);
        if (!opened) {
            std::cerr << "bench_media: " << opened.error().message << "\n";
            return false;
        }
        {
            // The inner block ends the guard's life before the server is handed the same database.
            auto guard = library::lock_db(**opened);
            if (!guard ||
                !library::insert_place(guard->connection(), media_dir.string(), "bench")) {
                return false;
            }
        }
        // The threads run before the server has given them anything to do; work_ keeps run() from
        // returning on the empty context.
        for (std::size_t i = 0; i < sizes_.io_threads; ++i) {
            threads_.emplace_back([this] { io_.run(); });
        }
        control_ = std::make_shared<server::ServerControl>();
        server::LanServerServices services;
        services.runtime = io_.get_executor();
        services.blocking_pool = &jobs_;
        services.request_pool = &requests_;
        services.db = *opened;
        services.bus = std::make_shared<events::SseBus>();
        services.hub = std::make_shared<movanith::cast::CastHub>();
        services.control = control_;
        // Captures app_dir by value: the parameter is a reference to a temporary in main, gone
        // once start returns, while the server may call this later.
        services.app_data_dir = [app_dir]() -> util::Result<fs::path> { return app_dir; };
        server::LanServerOptions options;
        options.bind_address = "127.0.0.1";
        options.first_port = free_port();
        options.port_count = 1;
        if (auto started = server::start_lan_server(services, options); !started) {
            std::cerr << "bench_media: " << started.error().message << "\n";
            return false;
        }
        auto info = server::lan_server_info(*control_);
        if (!info) {
            return false;
        }
        // The port and the credential are taken from the running server, not from the options, and
        // every request of the benchmark carries the resulting header line.
        port_ = info->bound_port;
        authorization_ =
            "Authorization: Bearer " + info->server_capabilities.control_capability.value;
        return true;
    }

    // The order matters. The server is shut down while the io threads still run, then dropping the
    // work guard lets run() return once nothing is left, and only then are the threads and pools
    // joined. control_ is null when start failed before creating it.
    ~OurServer() {
        if (control_) {
            server::shutdown_lan_server(*control_);
        }
        work_.reset();
        for (auto& thread : threads_) {
            thread.join();
        }
        jobs_.join();
        requests_.join();
    }

    std::uint16_t port() const { return port_; }
    std::vector<std::string> headers() const { return {authorization_}; }
    std::string shape() const {
        return util::format_uint(sizes_.io_threads) + " io threads, " +
               util::format_uint(sizes_.request_threads) + " request threads";
    }

private:
    // Members are initialised in the order they are declared: sizes_ must come before the two
    // pools that take their thread counts from it, and io_ before the work guard made from it.
    const platform::RuntimeSizes sizes_ = platform::machine_runtime_sizes();
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
        boost::asio::make_work_guard(io_);
    boost::asio::thread_pool jobs_{sizes_.job_threads};
    boost::asio::thread_pool requests_{sizes_.request_threads};
    std::shared_ptr<server::ServerControl> control_;
    std::string authorization_;
    std::vector<std::thread> threads_;
    std::uint16_t port_ = 0;
};

// Looks at fixed paths rather than PATH, which for ordinary users often lacks /usr/sbin. The
// error_code form of exists makes an unreadable path count as absent instead of throwing.
std::optional<fs::path> find_nginx() {
    for (const char* candidate : {"/usr/sbin/nginx", "/usr/bin/nginx"}) {
        std::error_code ec;
        if (fs::exists(candidate, ec)) {
            return fs::path(candidate);
        }
    }
    return std::nullopt;
}

// Writes a configuration of its own into dir, with the pid file, logs and temporary folders there
// too, so the run needs none of the system's nginx paths. The alias maps /media/movie.mp4 to
// movie.mp4 inside root.
std::optional<platform::ChildProcess> start_nginx(const fs::path& nginx, const fs::path& dir,
                                                  const fs::path& root, std::uint16_t port) {
    const fs::path conf = dir / "nginx.conf";
    // As Debian ships it: one worker per core.
    std::ofstream(conf) << "worker_processes auto;\n"
                        << "pid " << (dir / "nginx.pid").string() << ";\n"
                        << "error_log " << (dir / "nginx-error.log").string() << ";\n"
                        << (::geteuid() == 0 ? "user root;\n" : "")
                        << "events { worker_connections 1024; }\n"
                        << "http {\n"
                        << "  access_log off;\n"
                        << "  sendfile on;\n"
                        << "  tcp_nopush on;\n"
                        << "  default_type application/octet-stream;\n"
                        << "  client_body_temp_path " << (dir / "nginx-body").string() << ";\n"
                        << "  proxy_temp_path " << (dir / "nginx-proxy").string() << ";\n"
                        << "  fastcgi_temp_path " << (dir / "nginx-fastcgi").string() << ";\n"
                        << "  uwsgi_temp_path " << (dir / "nginx-uwsgi").string() << ";\n"
                        << "  scgi_temp_path " << (dir / "nginx-scgi").string() << ";\n"
                        << "  server {\n"
                        << "    listen 127.0.0.1:" << port << ";\n"
                        << "    location /media/ { alias " << root.string() << "/; }\n"
                        << "  }\n"
                        << "}\n";
    // The temporary ofstream above is destroyed at the end of its statement, so the configuration
    // is flushed and closed before nginx is spawned to read it.
    platform::SpawnOptions options;
    options.err = platform::StdioTarget::to_file(dir / "nginx-stderr.log");
    // "daemon off;" keeps nginx in the foreground. Otherwise it would fork and the spawned process
    // would exit, leaving main with a handle that no longer stands for the server it has to stop.
    auto child = platform::ChildProcess::spawn(
        nginx.string(), {"-p", dir.string(), "-c", conf.string(), "-g", "daemon off;"}, options);
    if (!child) {
        std::cerr << "bench_media: nginx: " << child.error().message << "\n";
        return std::nullopt;
    }
    return std::move(*child);
}

std::string mib_per_s(double bytes_per_second) {
    return util::format_fixed(bytes_per_second / (1024.0 * 1024.0), 0) + " MiB/s";
}

} // namespace

int main() {
    auto nginx = find_nginx();
    if (!nginx) {
        std::cerr << "bench_media: nginx is not installed (bench/run installs nginx-light)\n";
        return 1;
    }
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/movanith-media-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        return 1;
    }
    const fs::path dir = pattern;
    // Removes the folder on every return from main. The error_code form is used because an
    // exception leaving a destructor would end the program.
    struct Cleanup {
        fs::path dir;
        ~Cleanup() {
            std::error_code ec;
            fs::remove_all(dir, ec);
        }
    } cleanup{dir};
    // nginx's workers may run as another user: the folder must be readable.
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    const fs::path media = dir / "media";
    fs::create_directories(media);
    fs::create_directories(dir / "app");
    const fs::path file = media / "movie.mp4";
    if (!make_file(file)) {
        std::cerr << "bench_media: cannot write the test file\n";
        return 1;
    }

    // Declared after cleanup and therefore destroyed before it: the server has shut down and let
    // go of its database by the time the folder is removed.
    OurServer ours;
    if (!ours.start(dir / "app", media)) {
        std::cerr << "bench_media: our server did not start\n";
        return 1;
    }
    const std::uint16_t nginx_port = free_port();
    auto nginx_child = start_nginx(*nginx, dir, media, nginx_port);
    if (!nginx_child || !wait_listening(nginx_port) || !wait_listening(ours.port())) {
        std::cerr << "bench_media: a server is not listening\n";
        return 1;
    }

    // Our server is asked for the file by its absolute path, whose leading slash joins it to the
    // prefix: /media/tmp/…/media/movie.mp4. nginx gets the short name that its alias resolves to
    // the same file.
    const std::string our_target = "/media" + file.string();
    const std::string nginx_target = "/media/movie.mp4";
    // Becomes 1 only when a measurement fails. A ratio below the goal is printed but does not
    // change the exit status.
    int status = 0;
    for (int readers : {1, parallel_readers}) {
        // One warm-up each, then alternating rounds.
        if (!measure(ours.port(), our_target, ours.headers(), readers) ||
            !measure(nginx_port, nginx_target, {}, readers)) {
            status = 1;
            break;
        }
        std::vector<double> our_rates;
        std::vector<double> nginx_rates;
        // A break inside the rounds leaves only the inner loop; this flag carries the failure to
        // the outer one, so that no median is taken from an incomplete set.
        bool failed = false;
        for (int round = 0; round < rounds && !failed; ++round) {
            auto a = measure(ours.port(), our_target, ours.headers(), readers);
            auto b = measure(nginx_port, nginx_target, {}, readers);
            if (!a || !b) {
                failed = true;
                break;
            }
            our_rates.push_back(*a);
            nginx_rates.push_back(*b);
        }
        if (failed) {
            status = 1;
            break;
        }
        const double our_rate = median(our_rates);
        const double nginx_rate = median(nginx_rates);
        const std::string label =
            readers == 1 ? "single stream" : util::format_int(readers) + " range readers";
        // The ratio of the two medians, not the median of the ratios per round: 3000 MiB/s against
        // 2500 MiB/s prints 1.20.
        const std::string ratio = util::format_fixed(our_rate / nginx_rate, 2);
        std::cout << "media GET 1 GiB, " << label << ": movanith " << mib_per_s(our_rate)
                  << ", nginx " << mib_per_s(nginx_rate) << ", ratio " << ratio << " (goal >= 1.00)"
                  << "; " << ours.shape() << ", load " << load_average() << std::endl;
    }
    // Failed measurements leave the loop by break rather than return, so they pass through here as
    // well. Waiting after the kill reaps the child before cleanup deletes the folder holding its
    // logs and pid file.
    nginx_child->kill();
    nginx_child->wait();
    return status;
}
