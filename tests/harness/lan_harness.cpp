// movanith-lan-harness --data-dir DIR [--place PATH]... [--refresh] [--desktop-origin ORIGIN]...
//                      [--playlist-wait-ms N] [--ports FIRST COUNT]
//
// Opens (creating) the library in DIR, adds the places, runs one library refresh when asked (and
// then, as the refresh command does, hands off to the cover backfill), and starts the LAN server
// as the program does (DIR stands for the application data folder), admitting the desktop page
// from each ORIGIN as the program admits its window's origin. When it
// serves it prints one line on standard output:
//   {"port":N,"control":"…","media":"…","desktop":"…"}
// and serves until standard input closes or SIGTERM/SIGINT arrives, then shuts down as the
// program does on exit. As the program, it casts: the cast routes, discovery on the network it
// runs in and the position poller following the TV. TMPDIR is set to DIR/tmp, so that
// concurrent runs keep their HLS folders apart. Exit status 0 after a clean shutdown, 1 when it
// cannot serve, 2 for bad usage.

#include "cast/hub.hpp"
#include "cast/session/poller.hpp"
#include "events/sse_bus.hpp"
#include "library/database.hpp"
#include "library/places.hpp"
#include "library/refresh.hpp"
#include "media/cover_backfill.hpp"
#include "media/transcode/hls_session.hpp"
#include "platform/app_events.hpp"
#include "platform/runtime_sizes.hpp"
#include "server/cover_backfill_request.hpp"
#include "server/exit_teardown.hpp"
#include "server/lan_server.hpp"
#include "server/state.hpp"
#include "util/json.hpp"
#include "util/trigger.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <iostream>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace movanith;

struct Arguments {
    std::filesystem::path data_dir;
    std::vector<std::string> places;
    std::vector<std::string> desktop_origins;
    bool refresh = false;
    std::optional<std::chrono::milliseconds> playlist_wait;
    std::optional<std::pair<std::uint16_t, std::uint16_t>> ports; // first port and count
};

// A whole decimal number in [1, max].
std::optional<long long> positive(const char* text, long long max) {
    char* end = nullptr;
    long long value = std::strtoll(text, &end, 10);
    if (end == text || *end != '\0' || value <= 0 || value > max) {
        return std::nullopt;
    }
    return value;
}

std::optional<Arguments> parse_arguments(int argc, char** argv) {
    Arguments arguments;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--refresh") {
            arguments.refresh = true;
        } else if (arg == "--playlist-wait-ms" && i + 1 < argc) {
            // A test on a loaded machine gives ffmpeg longer for the first segment than the
            // program's few seconds, so that what it checks does not hang on ffmpeg's speed.
            auto ms = positive(argv[++i], std::numeric_limits<long long>::max());
            if (!ms) {
                return std::nullopt;
            }
            arguments.playlist_wait = std::chrono::milliseconds(*ms);
        } else if (arg == "--ports" && i + 2 < argc) {
            // Tests on the machine's own network take a range apart from the program's: the ten
            // ports of 6600 are shared by every program and harness that test runs side by side
            // start there, and some found none free.
            auto first = positive(argv[++i], 65535);
            auto count = positive(argv[++i], 65535);
            if (!first || !count || *first + *count - 1 > 65535) {
                return std::nullopt;
            }
            arguments.ports = {static_cast<std::uint16_t>(*first),
                               static_cast<std::uint16_t>(*count)};
        } else if ((arg == "--data-dir" || arg == "--place" || arg == "--desktop-origin") &&
                   i + 1 < argc) {
            std::string value = argv[++i];
            if (arg == "--data-dir") {
                arguments.data_dir = value;
            } else if (arg == "--desktop-origin") {
                arguments.desktop_origins.push_back(std::move(value));
            } else {
                arguments.places.push_back(std::move(value));
            }
        } else {
            return std::nullopt;
        }
    }
    if (arguments.data_dir.empty()) {
        return std::nullopt;
    }
    return arguments;
}

// The desktop events of a refresh have no page to go to here.
class DroppedEvents : public platform::AppEvents {
public:
    util::Status emit(std::string_view, const util::Json&) override { return {}; }
};

int fail(const std::string& message) {
    std::cerr << "movanith-lan-harness: " << message << std::endl;
    return 1;
}

// Waits until standard input reaches its end or a termination signal arrives.
void wait_for_end(int signal_fd) {
    pollfd watched[2] = {{STDIN_FILENO, POLLIN, 0}, {signal_fd, POLLIN, 0}};
    char scratch[4096];
    for (;;) {
        int ready = ::poll(watched, 2, -1);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready < 0 || (watched[1].revents & POLLIN) != 0) {
            return;
        }
        if (watched[0].revents != 0) {
            ssize_t got = ::read(STDIN_FILENO, scratch, sizeof scratch);
            if (got <= 0 && !(got < 0 && errno == EINTR)) {
                return;
            }
        }
    }
}

// Waits until no cast operation runs: once the hub's operation lock is ours, every operation
// that queued before has ended. One stuck longer than a Chromecast operation may take is left
// to be cancelled with the runtime.
void wait_for_cast_operations(boost::asio::io_context& io, cast::CastHub& hub) {
    auto quiet = boost::asio::co_spawn(
        boost::asio::make_strand(io),
        [&hub]() -> boost::asio::awaitable<void> {
            auto guard = co_await cast::lock_cast_hub(hub);
        },
        boost::asio::use_future);
    quiet.wait_for(std::chrono::seconds(20));
}

} // namespace

int main(int argc, char** argv) {
    auto arguments = parse_arguments(argc, argv);
    if (!arguments) {
        std::cerr << "usage: movanith-lan-harness --data-dir DIR [--place PATH]... [--refresh]"
                     " [--desktop-origin ORIGIN]... [--playlist-wait-ms N] [--ports FIRST COUNT]"
                  << std::endl;
        return 2;
    }

    // Termination signals are read from a descriptor, never delivered to a thread.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    int signal_fd = ::signalfd(-1, &signals, SFD_CLOEXEC);
    if (signal_fd < 0) {
        return fail("signalfd failed");
    }

    std::error_code ec;
    std::filesystem::create_directories(arguments->data_dir, ec);
    if (ec) {
        return fail("create " + arguments->data_dir.string() + ": " + ec.message());
    }
    std::filesystem::path temp = arguments->data_dir / "tmp";
    std::filesystem::create_directories(temp, ec);
    ::chmod(temp.c_str(), 0700);
    ::setenv("TMPDIR", temp.c_str(), 1);

    auto db = library::open_library_database(arguments->data_dir);
    if (!db) {
        return fail(db.error().message);
    }
    for (const auto& place : arguments->places) {
        auto guard = library::lock_db(**db);
        if (!guard) {
            return fail(guard.error().message);
        }
        auto id = library::insert_place(guard->connection(), place, std::nullopt);
        if (!id) {
            return fail("add place " + place + ": " + id.error().message);
        }
    }
    if (arguments->refresh) {
        DroppedEvents events;
        auto summary = library::refresh_library_task(**db, events);
        if (!summary) {
            return fail("refresh: " + summary.error().message);
        }
    }

    // The shared state and the runtime, as the setup hook makes them.
    auto bus = std::make_shared<events::SseBus>();
    auto control = std::make_shared<server::ServerControl>();
    auto hub = std::make_shared<cast::CastHub>();
    transcode::remove_stale_hls_root();
    if (arguments->refresh) {
        // As the refresh command does: the backfill probes the new movies, renders their covers
        // and announces them on the bus.
        const auto backfill = media::start_cover_backfill();
        media::schedule_cover_backfill(
            backfill.get(),
            server::cover_backfill_request(
                *db, bus, nullptr,
                [dir = arguments->data_dir]() -> util::Result<std::filesystem::path> {
                    return dir;
                }));
    }

    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    // Sized as the program sizes its runtime on this machine.
    const platform::RuntimeSizes sizes = platform::machine_runtime_sizes();
    boost::asio::thread_pool blocking(sizes.job_threads);
    boost::asio::thread_pool requests(sizes.request_threads);
    std::vector<std::thread> io_threads;
    for (std::size_t i = 0; i < sizes.io_threads; ++i) {
        io_threads.emplace_back([&io] { io.run(); });
    }

    server::LanServerServices services;
    services.runtime = io.get_executor();
    services.blocking_pool = &blocking;
    services.request_pool = &requests;
    services.db = *db;
    services.bus = bus;
    services.hub = hub;
    services.control = control;
    services.app_data_dir = [dir = arguments->data_dir]() -> util::Result<std::filesystem::path> {
        return dir;
    };
    server::LanServerOptions options;
    options.router.desktop_origins = arguments->desktop_origins;
    if (arguments->ports) {
        options.first_port = arguments->ports->first;
        options.port_count = arguments->ports->second;
    }
    if (arguments->playlist_wait) {
        options.router.hls_tuning.playlist_wait = *arguments->playlist_wait;
    }
    auto started = server::start_lan_server(services, options);
    auto info = server::lan_server_info(*control);
    // The poller follows the TV from the start; its trigger ends it before the runtime goes.
    // It runs on a strand: the branches of its timed queries (`query || timer`) must not run on
    // two io threads at once.
    auto [stop_poller, poller_stop] = util::make_trigger();
    auto poller = boost::asio::co_spawn(
        boost::asio::make_strand(io),
        session::position_poller(hub, *db, bus, blocking, std::move(poller_stop)),
        boost::asio::use_future);
    int status = 0;
    if (!started) {
        status = fail("Failed to setup app: " + started.error().message);
    } else if (!info) {
        status = fail("no LAN server");
    } else {
        util::Json ready;
        ready["port"] = info->bound_port;
        ready["control"] = info->server_capabilities.control_capability.value;
        ready["media"] = info->server_capabilities.media_capability.value;
        ready["desktop"] = info->server_capabilities.desktop_sse_capability.value;
        std::cout << util::json_text(ready) << std::endl;
        wait_for_end(signal_fd);
    }

    // Exit as the program does: end the HLS sessions, fire the server's trigger, end the poller
    // and let running cast operations finish, then stop the runtime before the shared state
    // goes. The TV is left as it is.
    server::exit_teardown(*control);
    stop_poller.fire();
    poller.wait();
    wait_for_cast_operations(io, *hub);
    work.reset();
    io.stop();
    for (auto& thread : io_threads) {
        thread.join();
    }
    requests.join();
    blocking.join();
    ::close(signal_fd);
    return status;
}
