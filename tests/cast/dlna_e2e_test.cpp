// A real renderer end to end: Debian's gmediarender in a network namespace of its own, found by
// SSDP from the test's namespace and told to play a clip that the LAN server (the harness) serves
// there, then paused, sought, turned down and stopped.

#include "cast/discovery/ssdp.hpp"
#include "cast/dlna/control.hpp"
#include "cast/dlna/upnp.hpp"
#include "platform/process.hpp"
#include "support/gmediarender.hpp"
#include "support/lan_harness.hpp"
#include "support/media_clips.hpp"
#include "support/netns.hpp"
#include "support/temp_dir.hpp"
#include "util/numbers.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>

using namespace movanith;
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Set for the rerun and absent otherwise, this variable tells the two tests which side they are
// on. Its value is the renderer's name, which the inner test searches for.
constexpr const char* inside_marker = "MOVANITH_DLNA_RENDERER";
// Both addresses must lie in the 10.77.5 network that the outer test asks linked_netns for. This
// one goes into the media URL, because the renderer fetches the clip across the link and could not
// reach it through loopback.
constexpr const char* host_address = "10.77.5.1";
constexpr const char* renderer_address = "10.77.5.2";

// The process id keeps parallel runs apart. The name is built once and handed to the rerun through
// the marker, not built again there.
std::string renderer_name() {
    return "Movanith Test " + util::format_int(::getpid());
}

} // namespace

// Sets up the network and the renderer, then runs the inner test in the host namespace and takes
// its exit code as the verdict.
TEST(DlnaRenderer, GmediarenderIsFoundAndObeysEveryCommand) {
    if (std::getenv(inside_marker) != nullptr) {
        GTEST_SKIP() << "already inside";
    }
    if (!test::running_as_root()) {
        GTEST_SKIP() << "network namespaces need root";
    }
    auto nets = test::linked_netns("10.77.5", true);
    ASSERT_TRUE(nets);

    // gmediarender refuses loopback: it serves on the veth of its namespace.
    test::TempDir dir("movanith-dlna-renderer");
    const std::string name = renderer_name();
    // The last UUID group needs twelve digits. Adding the process id to 100000000000 keeps that
    // width: 4321 gives 100000004321.
    auto renderer = test::start_gmediarender(
        nets->peer, nets->link.b,
        {name, "6d6f7661-6e69-7468-0000-" + util::format_int(100000000000 + ::getpid()), 49494,
         dir / "gmediarender.log"});
    ASSERT_TRUE(renderer) << renderer.error().message;

    // EXPECT and not ASSERT, so that the renderer is still killed and waited for when the inner
    // test fails.
    EXPECT_EQ(test::rerun_inside(nets->host, "DlnaRendererInside.*", {{inside_marker, name}}), 0);
    EXPECT_TRUE(renderer->kill());
    EXPECT_TRUE(renderer->wait());
}

namespace {

using Status = std::expected<dlna::DlnaStatus, cast::CastError>;

// Asks the renderer for its status until `done` accepts it (at most 30 s); the last answer.
asio::awaitable<Status> status_until(const cast::CastDevice& device,
                                     std::function<bool(const dlna::DlnaStatus&)> done) {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The starting value is an error, so a caller never mistakes "not asked yet" for a status.
    Status last = std::unexpected(cast::CastError::protocol("no answer yet"));
    // The deadline is looked at between queries, so a slow last query may end after it. Failed
    // queries are retried like unaccepted ones.
    while (std::chrono::steady_clock::now() < deadline) {
        last = co_await dlna::dlna_receiver_status(device);
        if (last && done(*last)) {
            break;
        }
        pause.expires_after(std::chrono::milliseconds(250));
        co_await pause.async_wait(asio::use_awaitable);
    }
    // On a timeout this is simply the latest answer, accepted or not, so callers have to check the
    // condition again.
    co_return last;
}

// False for a failed query and also for a successful one without a state, since an empty optional
// equals no state.
bool in_state(const Status& status, cast::TransportState state) {
    return status && status->state == state;
}

} // namespace

TEST(DlnaRendererInside, LoadPlayPauseSeekVolumeStop) {
    const char* name = std::getenv(inside_marker);
    if (name == nullptr) {
        GTEST_SKIP() << "runs inside its namespace";
    }
    test::TempDir dir("movanith-dlna-e2e");
    const fs::path places = dir.path() / "places";
    test::ClipSpec spec = test::h264_aac_mp4();
    // Long enough to seek to 5 s, and the duration check below asks for more than 9 to leave room
    // for rounding.
    spec.seconds = 10.0;
    ASSERT_TRUE(test::copy_clip(spec, places / "Clip.mp4"));
    auto harness =
        test::LanHarness::start({dir.path() / "data", {places}, false, dir.path() / "harness.log"});
    ASSERT_TRUE(harness);
    const std::string media_url =
        "http://" + std::string(host_address) + ":" + util::format_int(harness->port()) +
        "/cast-media/" + harness->media() + test::encode_url_path((places / "Clip.mp4").string());

    asio::io_context io;
    // Inside the coroutine a failed precondition is an EXPECT followed by co_return, because
    // ASSERT expands to a plain return, which a coroutine does not allow. Capturing by reference
    // works since io.run() finishes before the locals go away.
    auto done = asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            const auto found = co_await discovery::ssdp_discover(std::chrono::seconds(4));
            EXPECT_TRUE(found.has_value());
            if (!found) {
                co_return;
            }
            const cast::CastDevice* device = nullptr;
            // Discovery may list other devices, so the match is by name. The pointer goes into
            // found, which lives as long as the coroutine.
            for (const auto& candidate : *found) {
                if (candidate.name == name) {
                    device = &candidate;
                }
            }
            EXPECT_NE(device, nullptr) << "gmediarender not found";
            if (device == nullptr) {
                co_return;
            }
            EXPECT_TRUE(device->address.starts_with("http://" + std::string(renderer_address)));

            const auto send = [&](cast::ReceiverCommand command) -> asio::awaitable<bool> {
                const auto result = co_await dlna::dlna_command(*device, command);
                EXPECT_TRUE(result.has_value()) << result.error().text;
                co_return result.has_value();
            };
            // The title holds characters that are markup in XML, so it has to be escaped on its
            // way into the request.
            if (!co_await send(cast::ReceiverCommand::load(media_url, "Clip & <Co>"))) {
                co_return;
            }
            // Playing alone is not enough: the position must have left zero, which shows that the
            // clip really runs.
            const auto playing = co_await status_until(*device, [](const dlna::DlnaStatus& s) {
                return s.state == cast::TransportState::Playing && s.position_secs > 0;
            });
            EXPECT_TRUE(in_state(playing, cast::TransportState::Playing));
            if (!in_state(playing, cast::TransportState::Playing)) {
                // Going on would read the position of a result that may hold an error.
                co_return;
            }
            const double first = playing->position_secs;
            const auto advanced = co_await status_until(
                *device, [&](const dlna::DlnaStatus& s) { return s.position_secs > first; });
            EXPECT_TRUE(advanced && advanced->position_secs > first) << "RelTime advances";
            EXPECT_TRUE(advanced && advanced->duration_secs.value_or(0) > 9) << "TrackDuration";

            // The returned flag is ignored from here on, as send has already recorded a failure
            // and the later commands can still be tried.
            co_await send(cast::ReceiverCommand::pause());
            EXPECT_TRUE(in_state(co_await status_until(*device,
                                                       [](const dlna::DlnaStatus& s) {
                                                           return s.state ==
                                                                  cast::TransportState::Paused;
                                                       }),
                                 cast::TransportState::Paused));

            co_await send(cast::ReceiverCommand::seek(5));
            // The window has an upper end so that a position which ran on past the target is not
            // taken for a successful seek.
            const auto sought = co_await status_until(*device, [](const dlna::DlnaStatus& s) {
                return s.position_secs >= 5 && s.position_secs < 6;
            });
            EXPECT_TRUE(sought && sought->position_secs >= 5 && sought->position_secs < 6);

            co_await send(cast::ReceiverCommand::volume(0.4));
            // The volume is read back from the renderer itself with GetVolume, where 0.4 must show
            // up as 40.
            const auto description = co_await dlna::upnp_service_lookup(device->address);
            EXPECT_TRUE(description.has_value());
            if (description) {
                const auto volume =
                    co_await dlna::soap_call(*description, "RenderingControl", "GetVolume",
                                             "<InstanceID>0</InstanceID><Channel>Master</Channel>");
                EXPECT_TRUE(volume &&
                            volume->find("<CurrentVolume>40</CurrentVolume>") != std::string::npos)
                    << (volume ? *volume : volume.error().text);
            }

            co_await send(cast::ReceiverCommand::stop());
            EXPECT_TRUE(in_state(co_await status_until(*device,
                                                       [](const dlna::DlnaStatus& s) {
                                                           return s.state ==
                                                                  cast::TransportState::Stopped;
                                                       }),
                                 cast::TransportState::Stopped));
        },
        asio::use_future);
    // Runs the coroutine on this thread until it is finished. Calling get() first would block for
    // good; after the run it rethrows any exception that escaped the coroutine.
    io.run();
    done.get();
    EXPECT_TRUE(harness->stop());
}
