/*
 * Drives the LAN server through start, port choice, shutdown and failed starts, with real sockets
 * and a real library database. One ordinary test runs this same binary again in a fresh network
 * namespace, and the fixture's tests skip themselves unless an environment variable tells them
 * they are inside it. Start, shutdown and the assertions meet in the ServerControl of each test,
 * which holds the record of the running server, the shutdown trigger and the instance counter. The
 * fixture's own threads run the io_context, so a test may block on a socket or a future while the
 * server works. The task test does without the namespace: it calls the server task directly on a
 * port the system picks.
 */
#include "http/http_fixture.hpp"
#include "http/listen.hpp"
#include "server/lan_fixture.hpp"
#include "server/lan_server.hpp"
#include "server/state.hpp"
#include "support/http_client.hpp"
#include "support/netns.hpp"
#include "support/temp_dir.hpp"

#include <arpa/inet.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace movanith::server {
namespace {

using test::RawConnection;
using namespace std::chrono_literals;

// Only the presence of this variable is checked; its value has no effect.
constexpr const char* netns_marker = "MOVANITH_LAN_SERVER_NETNS";

// The fixed ports 6600–6609 are bound only in a network namespace of the test's own: the outer
// test starts this binary again inside `unshare -n`, where the suite below runs.
TEST(LanServer, PortTestsRunInAPrivateNetworkNamespace) {
    // The inner run's filter does not select this test, so this check matters when the marker is
    // already set in the environment: it keeps the binary from starting itself again and again.
    if (std::getenv(netns_marker) != nullptr) {
        GTEST_SKIP() << "already inside";
    }
    // Without root the port tests are skipped rather than failed, so a passing run as an ordinary
    // user says nothing about them.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "unshare -n needs root";
    }
    // readlink writes no terminating zero. The zeroed array and the one byte held back supply it:
    // even a path cut at 4095 bytes leaves self[4095] as the end of the string.
    char self[4096] = {};
    ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(length, 0);
    // The pattern needs the full suite name before the dot, so it matches neither LanServer nor
    // LanServerTask. The exit status is the only result that comes back: 0 means that no inner
    // test failed, and inner skips count as success too.
    EXPECT_EQ(test::run_program({"unshare", "-n", self, "--gtest_filter=LanServerNetns.*"},
                                {{netns_marker, "1"}}),
              0);
}

// Runs the task without start_lan_server, so the test fills in the record itself. The record and
// the task both carry instance 1; with different numbers the task would leave the record in place
// and the check for its removal would fail.
TEST(LanServerTask, AFatalAcceptFailureEndsTheTaskAndItsShutdownWaiterWithTheCause) {
    boost::asio::io_context io;
    auto listener = http::listen_tcp_v4("127.0.0.1", 0, 16);
    ASSERT_TRUE(listener);
    ASSERT_TRUE(http::set_non_blocking(**listener));
    auto control = std::make_shared<ServerControl>();
    control->server_info = LanServerInfo{{}, 1, 0};
    auto [sender, receiver] = util::make_trigger();
    http::Handler handler = [](http::Request&) -> boost::asio::awaitable<http::Response> {
        co_return http::empty_response(204);
    };
    boost::asio::co_spawn(io, lan_server_task(*listener, handler, receiver, 1, control),
                          boost::asio::detached);
    // Gives up the test's own receiver. Otherwise the fire at the end would find this one and
    // could not tell whether the task had let go of its copy.
    receiver = {};
    // A listening socket shut down refuses every further accept (EINVAL).
    ASSERT_EQ(::shutdown((*listener)->get(), SHUT_RDWR), 0);
    // co_spawn has only queued the task; nothing runs before run_for, so the capture starts in
    // time for everything the task prints.
    testing::internal::CaptureStderr();
    io.run_for(20s); // returns early only once nothing is left waiting
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "LAN server stopped: accept: Invalid argument\n");
    // run_for leaves the context stopped only when it ran out of work. After a timeout, with an
    // operation still pending, stopped() stays false.
    EXPECT_TRUE(io.stopped()) << "something still waits";
    EXPECT_FALSE(lan_server_info(*control));
    EXPECT_FALSE(sender.fire()) << "the shutdown waiter is still there";
}

// A listening socket of "another program" on a port. SO_REUSEADDR only lets it bind beside the
// TIME_WAIT connections an earlier test left on that port; a listener still holds the port.
int hold_port(const char* address, std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &addr.sin_addr);
    // EXPECT is used because ASSERT needs a function that returns void. The descriptor is returned
    // either way and belongs to the caller, which puts it in held to be closed in TearDown.
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << port;
    EXPECT_EQ(::listen(fd, 4), 0);
    return fd;
}

bool port_accepts(std::uint16_t port) {
    // The probe is a full TCP connect, so a listening server sees one connection for each call.
    RawConnection connection(port);
    return connection.connected();
}

// Gives each test its own database, control object and running io threads. googletest calls
// TearDown even after SetUp has skipped or failed, so TearDown has to cope with a fixture that is
// only partly filled in.
class LanServerNetns : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv(netns_marker) == nullptr) {
            GTEST_SKIP() << "runs only inside its network namespace";
        }
        // A new network namespace starts with its loopback interface down, and nothing could
        // connect to 127.0.0.1. The static runs the command once per process, and later tests
        // reuse its result.
        static bool loopback_up = test::run_program({"ip", "link", "set", "lo", "up"}) == 0;
        ASSERT_TRUE(loopback_up);
        std::filesystem::create_directories(app_dir());
        auto db = library::open_library_database(app_dir());
        ASSERT_TRUE(db);
        services.runtime = io.get_executor();
        // The services hold plain pointers to pools owned by the fixture, so the pools must
        // outlive all work the server gives them.
        services.blocking_pool = &pool;
        services.request_pool = &requests;
        services.db = *db;
        services.bus = std::make_shared<events::SseBus>();
        services.hub = std::make_shared<cast::CastHub>();
        services.control = std::make_shared<ServerControl>();
        // The folder is looked up through a function, which lets a test put in one that fails or
        // that names an unusable path.
        services.app_data_dir = [this]() -> util::Result<std::filesystem::path> {
            return app_dir();
        };
        // The threads start last, after every ASSERT above, so a failed setup leaves none to join.
        for (int i = 0; i < 2; ++i) {
            threads.emplace_back([this] { io.run(); });
        }
    }
    void TearDown() override {
        // control is null if SetUp skipped or stopped early. The shutdown must come before the
        // joins: a server still accepting would keep io.run() busy and the joins would hang. It is
        // also called when no server runs.
        if (services.control) {
            shutdown_lan_server(*services.control);
        }
        for (int fd : held) {
            ::close(fd);
        }
        // The io threads return once the ending task has run its last step and nothing waits.
        work.reset();
        // Destroying a std::thread that is still joinable ends the program, so each one is joined
        // here.
        for (auto& thread : threads) {
            thread.join();
        }
    }

    std::filesystem::path app_dir() const { return dir / "app"; }
    std::optional<LanServerInfo> info() const { return lan_server_info(*services.control); }
    bool has_trigger() {
        // Server code on the io threads may change the trigger too, so even this look takes its
        // mutex.
        std::lock_guard lock(services.control->shutdown_trigger_mutex);
        return services.control->shutdown_trigger.has_value();
    }
    // Fires the trigger as shutdown does, but leaves the record alone.
    void fire_trigger_only() {
        std::lock_guard lock(services.control->shutdown_trigger_mutex);
        ASSERT_TRUE(services.control->shutdown_trigger);
        services.control->shutdown_trigger->fire();
        services.control->shutdown_trigger.reset();
    }

    // Members are destroyed in reverse order: services first, then the pools, whose destructors
    // stop and join their threads, then the io_context, and this folder last.
    test::TempDir dir{"movanith-lan-server"};
    boost::asio::io_context io;
    // Keeps io.run() from returning while the context is idle. It is optional so that TearDown can
    // drop it by hand before joining.
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work{
        io.get_executor()};
    // One thread each: the movie list must not wait behind the start-up ffmpeg detections.
    boost::asio::thread_pool pool{1};
    boost::asio::thread_pool requests{1};
    std::vector<std::thread> threads;
    LanServerServices services;
    // Sockets that stand in for other programs. Their ports stay taken until TearDown closes them.
    std::vector<int> held;
};

TEST_F(LanServerNetns, TakesTheFirstFreePortOfTheRange) {
    for (std::uint16_t port = 6600; port <= 6602; ++port) {
        held.push_back(hold_port("0.0.0.0", port));
    }
    // A listener on a single address rules out the port as well: 6600 to 6602 are held on all
    // addresses, 6603 and 6604 on loopback only, and the server has to pass over all five to reach
    // 6605.
    held.push_back(hold_port("127.0.0.1", 6603));
    held.push_back(hold_port("127.0.0.1", 6604));
    ASSERT_TRUE(start_lan_server(services));
    auto running = info();
    ASSERT_TRUE(running);
    EXPECT_EQ(running->bound_port, 6605);
    EXPECT_EQ(running->instance_number, 1u);
    EXPECT_TRUE(has_trigger());
    EXPECT_TRUE(std::filesystem::is_directory(app_dir() / "cover"));
    const auto& caps = running->server_capabilities;
    EXPECT_EQ(caps.control_capability.value.size(), 43u);
    EXPECT_NE(caps.control_capability.value, caps.media_capability.value);
    EXPECT_NE(caps.media_capability.value, caps.desktop_sse_capability.value);

    // The request arrives at the right port and is well formed; only its Host names another
    // machine, which is answered with 421.
    auto misdirected =
        test::http_exchange(6605, "GET / HTTP/1.1\r\nHost: movanith.example\r\n\r\n");
    ASSERT_TRUE(misdirected);
    EXPECT_EQ(misdirected->status, 421);
    // The bearer value is the control capability from the record. The database is new and has no
    // movies, so the body can be compared exactly.
    auto movies = test::http_exchange(6605, "GET /api/movies HTTP/1.1\r\nHost: 127.0.0.1:6605\r\n"
                                            "Authorization: Bearer " +
                                                caps.control_capability.value + "\r\n\r\n");
    ASSERT_TRUE(movies);
    EXPECT_EQ(movies->status, 200);
    EXPECT_EQ(movies->body, "[]");
}

TEST_F(LanServerNetns, RunsWithoutServerWhenAllTenPortsAreTaken) {
    for (std::uint16_t port = 6600; port <= 6609; ++port) {
        held.push_back(hold_port("0.0.0.0", port));
    }
    testing::internal::CaptureStderr();
    // Having no free port is not an error: the start succeeds, prints one line and leaves no
    // record or trigger. The counter stays at 0, so such a start uses up no instance number.
    auto started = start_lan_server(services);
    std::string lines = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(started);
    EXPECT_EQ(lines, "LAN server not started: no free port in 6600\u20136609 for the LAN server\n");
    EXPECT_FALSE(info());
    EXPECT_FALSE(has_trigger());
    EXPECT_EQ(services.control->instance_counter.load(), 0u);
}

TEST_F(LanServerNetns, ASecondStartWhileRunningChangesNothing) {
    ASSERT_TRUE(start_lan_server(services));
    auto first = info();
    ASSERT_TRUE(first);
    ASSERT_TRUE(start_lan_server(services));
    auto second = info();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->bound_port, first->bound_port);
    EXPECT_EQ(second->instance_number, first->instance_number);
    EXPECT_EQ(second->server_capabilities.control_capability.value,
              first->server_capabilities.control_capability.value);
    EXPECT_EQ(services.control->instance_counter.load(), 1u);
    // With 6600 held by the first server, 6601 is the port a second one would have taken.
    EXPECT_FALSE(port_accepts(6601)) << "no second listener";
}

TEST_F(LanServerNetns, ShutdownClearsAtOnceEndsStreamsAndFreesThePort) {
    ASSERT_TRUE(start_lan_server(services));
    auto running = info();
    ASSERT_TRUE(running);
    std::string cookie = "movanith_access=" + running->server_capabilities.control_capability.value;
    // An event stream stays open by itself, so it shows that shutdown ends responses in progress
    // and does not wait for them to finish.
    RawConnection stream(running->bound_port);
    ASSERT_TRUE(
        stream.send("GET /api/sse HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + cookie + "\r\n\r\n"));
    auto head = stream.read_head();
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200u);

    shutdown_lan_server(*services.control);
    EXPECT_FALSE(info()) << "cleared at once, before the connections are gone";
    EXPECT_FALSE(has_trigger());
    auto last = stream.read_chunk(10s);
    ASSERT_TRUE(last) << "the stream ends with its last chunk";
    // In chunked encoding the zero-length chunk marks the proper end of a body. Getting it shows
    // that the stream was finished and not just cut off.
    EXPECT_EQ(*last, "");
    EXPECT_TRUE(stream.wait_closed(10s));
    // The record goes at once but the listener closes later, on an io thread, so the port is
    // polled. The start below needs it free, or it would move on to 6601.
    EXPECT_TRUE(test::eventually([] { return !port_accepts(6600); }));

    // The next start takes the same port again, with new capabilities and the next instance.
    ASSERT_TRUE(start_lan_server(services));
    auto next = info();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->bound_port, 6600);
    EXPECT_EQ(next->instance_number, 2u);
    EXPECT_NE(next->server_capabilities.control_capability.value,
              running->server_capabilities.control_capability.value);
    auto stale = test::http_exchange(6600, "GET /api/movies HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                           "Cookie: " +
                                               cookie + "\r\n\r\n");
    ASSERT_TRUE(stale);
    EXPECT_EQ(stale->status, 401) << "a cookie of an earlier start is refused";
}

TEST_F(LanServerNetns, AnEndingTaskClearsOnlyItsOwnRecord) {
    // The task runs here rather than detached by start_lan_server, so that the test waits for
    // its very end before it looks at the record.
    auto run_task_to_its_end = [this](std::uint64_t instance) {
        // Port 0 lets the system choose, so this listener never competes for the fixed range.
        auto listener = http::listen_tcp_v4("127.0.0.1", 0, 4);
        ASSERT_TRUE(listener);
        ASSERT_TRUE(http::set_non_blocking(**listener));
        auto [sender, receiver] = util::make_trigger();
        http::Handler handler = [](http::Request&) -> boost::asio::awaitable<http::Response> {
            co_return http::empty_response(204);
        };
        // use_future turns the end of the coroutine into something the test thread can block on
        // while the io threads run it. The listener and handler are locals of this lambda, and
        // get() keeps them alive until the task is done. It also rethrows an exception that left
        // the task.
        auto ended = boost::asio::co_spawn(
            io, lan_server_task(*listener, handler, receiver, instance, services.control),
            boost::asio::use_future);
        sender.fire();
        ended.get();
    };
    // Writes the record directly, as if a server with this number had started, under the mutex
    // that guards it.
    auto record = [this](std::uint64_t instance) {
        std::unique_lock lock(services.control->server_info_mutex);
        services.control->server_info = LanServerInfo{{}, instance, 6600};
    };

    // A newer instance has been recorded meanwhile; then the old task ends.
    record(7);
    // Task 1 finds instance 7 in the record and must leave it. Clearing without comparing the
    // numbers would make a newer running server look stopped.
    run_task_to_its_end(1);
    ASSERT_TRUE(info());
    EXPECT_EQ(info()->instance_number, 7u);

    // Its own record, on the other hand, goes when it ends.
    record(2);
    run_task_to_its_end(2);
    EXPECT_FALSE(info());
}

// Makes the start fail at three successive steps. Each layer puts its own context in front of the
// cause, so a message reads from the outermost step to the innermost reason.
TEST_F(LanServerNetns, FatalFailuresCarryTheirContexts) {
    services.app_data_dir = []() -> util::Result<std::filesystem::path> {
        return util::fail_with("resolve app_data_dir", util::Error{"no home"});
    };
    auto unresolved = start_lan_server(services);
    ASSERT_FALSE(unresolved);
    EXPECT_EQ(unresolved.error().message, "start LAN server: resolve app_data_dir: no home");

    // A regular file in place of the data folder makes creating a folder below it fail even for
    // root, whom permission bits would not stop.
    std::filesystem::path file = dir / "plain-file";
    std::ofstream(file) << "x";
    services.app_data_dir = [file]() -> util::Result<std::filesystem::path> { return file; };
    auto no_cover = start_lan_server(services);
    ASSERT_FALSE(no_cover);
    // Only the beginning is compared, because the rest is the text of the underlying system error.
    EXPECT_TRUE(no_cover.error().message.starts_with("start LAN server: create cover dir: "))
        << no_cover.error().message;

    services.app_data_dir = [this]() -> util::Result<std::filesystem::path> { return app_dir(); };
    LanServerOptions options;
    int calls = 0;
    options.generate = [&calls]() -> util::Result<Capability> {
        // The first call succeeds and the second fails, so the error has to name the media
        // capability and not the control one.
        if (++calls == 2) {
            return util::fail("random source failed");
        }
        return generate_capability();
    };
    auto no_random = start_lan_server(services, options);
    ASSERT_FALSE(no_random);
    EXPECT_EQ(no_random.error().message, "start LAN server: generate LAN capabilities: generate "
                                         "media capability: random source failed");
    EXPECT_FALSE(info());
    EXPECT_FALSE(has_trigger());
    EXPECT_EQ(services.control->instance_counter.load(), 0u);
    // This bind works only if no failed start still listens on 6600.
    auto free_again = http::listen_tcp_v4("0.0.0.0", 6600, 4);
    EXPECT_TRUE(free_again) << "the socket was closed";
}

} // namespace
} // namespace movanith::server
