// The cast commands against a real renderer: gmediarender in a peer namespace, the LAN server
// and the commands in the host namespace (this binary again, started inside it).

#include "command_fixture.hpp"
#include "server/lan_server.hpp"
#include "support/cast_peers.hpp"
#include "support/media_clips.hpp"
#include "support/netns.hpp"

#include <execinfo.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

using namespace movanith;
using namespace movanith::commands::test_fixture;
using util::Json;

namespace {

// A crash inside the namespace run leaves only its exit status behind: say where it was.
void print_backtrace(int signal) {
    // A fixed array on the stack, together with writing straight to the descriptor, avoids
    // allocating memory in a process whose heap may be damaged.
    void* frames[64];
    const int count = ::backtrace(frames, 64);
    ::backtrace_symbols_fd(frames, count, STDERR_FILENO);
    // The default action is put back before the signal is raised again, so the process still ends
    // by that signal and its parent sees a crash. With the handler left in place it would be
    // entered again instead.
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}
// The initialiser runs at program start, which puts the handlers in place before a test begins,
// both in the outer run and in the run inside the namespace.
const bool backtrace_on_crash = [] {
    std::signal(SIGSEGV, print_backtrace);
    std::signal(SIGABRT, print_backtrace);
    return true;
}();

// This variable has two uses: its presence tells a process that it is the inner run, and its value
// is the renderer name that discovery has to report.
constexpr const char* renderer_marker = "MOVANITH_COMMANDS_RENDERER"; // its name, inside
constexpr const char* host_marker = "MOVANITH_COMMANDS_HOST_ADDRESS"; // the veth address

// Runs a real LAN server over the same context the commands use. Outside the namespace its tests
// skip themselves; RunBesideARealRenderer starts them again with the markers set.
class CastCommandsE2e : public CommandFixture {
protected:
    // The marker is read before the base set-up, so a skipped test builds nothing. GoogleTest
    // still calls TearDown after a skip, and a null renderer_ tells it that there is nothing to
    // take down.
    void SetUp() override {
        renderer_ = std::getenv(renderer_marker);
        if (renderer_ == nullptr) {
            GTEST_SKIP() << "runs inside the host namespace of its peers";
        }
        CommandFixture::SetUp();
        // The server gets the database, bus, hub and control of the command context. A cast
        // started by a command therefore concerns the same state that the server serves from.
        server::LanServerServices services;
        services.runtime = runtime->io.get_executor();
        services.blocking_pool = &pool;
        services.db = db;
        services.bus = context->bus;
        services.hub = context->hub;
        services.control = context->control;
        services.app_data_dir = context->app_data_dir;
        auto started = server::start_lan_server(services);
        ASSERT_TRUE(started) << started.error().message;
        // The tests also need the bound port, so a start that left no server record has to stop
        // them here.
        ASSERT_TRUE(server::lan_server_info(*context->control)) << "no port of 6600-6609 free";
    }

    void TearDown() override {
        if (renderer_ != nullptr) {
            // The server goes first because it uses the database, pool and runtime that the base
            // fixture owns. The link test has already shut it down by then, so this may be the
            // second shutdown of the same server.
            server::shutdown_lan_server(*context->control);
            CommandFixture::TearDown();
        }
    }

    const char* renderer_ = nullptr;
};

} // namespace

// The outer half of the pair: it sets up the peers, then runs this binary once more in the host
// namespace, filtered to the CastCommandsE2e tests.
TEST(CastCommandsPeers, RunBesideARealRenderer) {
    if (std::getenv(renderer_marker) != nullptr) {
        GTEST_SKIP() << "already inside";
    }
    if (!movanith::test::running_as_root()) {
        GTEST_SKIP() << "network namespaces need root";
    }
    // Declared before the peers and so destroyed after them, which keeps the log directory object
    // alive while they may still write there.
    movanith::test::TempDir logs("movanith-commands-peers");
    movanith::test::CastPeersOptions options;
    options.subnet = "10.77.41";
    options.log_dir = logs.path();
    options.name_suffix = " (commands)";
    auto peers = movanith::test::CastPeers::start(options);
    ASSERT_TRUE(peers) << peers.error().message;
    // The result is the exit status of the inner run, so a failed test in there appears here as a
    // value other than 0.
    EXPECT_EQ(movanith::test::rerun_inside((*peers)->host(), "CastCommandsE2e.*",
                                           {{renderer_marker, (*peers)->renderer_name},
                                            {host_marker, (*peers)->host_address()}}),
              0);
}

TEST_F(CastCommandsE2e, TheServerLinksNameTheLanAddressAndTheLoopback) {
    const auto info = server::lan_server_info(*context->control);
    ASSERT_TRUE(info);
    const std::string port = std::to_string(info->bound_port);
    EXPECT_EQ(call_now("server_url"),
              resolved("http://" + std::string(std::getenv(host_marker)) + ":" + port +
                       "/#access=" + info->server_capabilities.control_capability.value));
    EXPECT_EQ(call_now("server_local_url"),
              resolved("http://127.0.0.1:" + port +
                       "/#desktop=" + info->server_capabilities.desktop_sse_capability.value));
    EXPECT_EQ(call_now("server_status"), resolved(true));
    // The links must disappear with the server although the context lives on.
    server::shutdown_lan_server(*context->control);
    EXPECT_EQ(call_now("server_url"), resolved(nullptr));
    EXPECT_EQ(call_now("server_status"), resolved(false));
}

TEST_F(CastCommandsE2e, DiscoverSelectPlayPauseVolumeAndStop) {
    // The clip has to lie at the path that the inserted rows add up to: the place's directory
    // followed by "/film.mp4".
    auto copied =
        movanith::test::copy_clip(movanith::test::h264_aac_mp4(), dir / "videos" / "film.mp4");
    ASSERT_TRUE(copied) << copied.error().message;
    // A row of its own rather than a refresh, whose cover backfill would outlive the test.
    exec("INSERT INTO place (id, path) VALUES (1, '" + (dir / "videos").string() +
         "'); INSERT INTO movie (id, title, relative_path, place_id) VALUES (5, 'Film', "
         "'/film.mp4', 1)");
    const std::int64_t movie = 5;

    const Answer found = call("discover_devices");
    ASSERT_TRUE(found.ok) << found;
    std::string id;
    // The shape is checked for each device found, but only the renderer started for this run is
    // picked, by name and protocol.
    for (const auto& device : found.value) {
        EXPECT_EQ(device.size(), 6u) << device; // id, name, protocol, address, capabilities, online
        if (device["name"] == renderer_ && device["protocol"] == "dlna") {
            id = device["id"].get<std::string>();
        }
    }
    ASSERT_FALSE(id.empty()) << "the renderer was not found: " << found;

    auto selected = call("select_device", Json{{"deviceId", id}});
    ASSERT_TRUE(selected.ok) << selected;
    EXPECT_EQ(selected.value["deviceName"], renderer_);

    // No episode is given, and the answer reports episode 0.
    auto playing = call("cast_play", Json{{"deviceId", id}, {"movieId", movie}});
    ASSERT_TRUE(playing.ok) << playing;
    EXPECT_EQ(playing.value["movieId"], movie);
    EXPECT_EQ(playing.value["episode"], 0);
    EXPECT_EQ(playing.value["playing"], true);
    EXPECT_EQ(playing.value["mode"], "direct");

    auto paused = call("cast_pause", Json{{"deviceId", id}});
    ASSERT_TRUE(paused.ok) << paused;
    EXPECT_EQ(paused.value["playing"], false);

    // A level above the range is not refused: 1.5 is brought down to 1.0.
    auto louder = call("cast_volume", Json{{"deviceId", id}, {"level", 1.5}});
    ASSERT_TRUE(louder.ok) << louder;
    EXPECT_EQ(louder.value["volume"], 1.0);

    auto stopped = call("cast_stop", Json{{"deviceId", id}});
    ASSERT_TRUE(stopped.ok) << stopped;
    EXPECT_EQ(stopped.value["movieId"], nullptr);
    EXPECT_EQ(stopped.value["playing"], false);
    // Stopping clears the movie but keeps the volume set before. The state read afterwards must
    // equal the whole answer of the stop.
    EXPECT_EQ(stopped.value["volume"], 1.0);
    EXPECT_EQ(call_now("cast_state"), resolved(stopped.value));
}
