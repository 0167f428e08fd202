// The cast commands: arguments, the CastError objects of casting unchanged, and no cast command
// held up by the library lock.

#include "cast/hub.hpp"
#include "command_fixture.hpp"
#include "support/media_clips.hpp"
#include "support/netns.hpp"
#include "util/broadcast.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <vector>

using namespace movanith;
using namespace movanith::commands::test_fixture;
using util::Json;

namespace {

// Puts receivers and a server record straight into the shared state, so most tests here need
// neither a network nor a discovery.
class CastCommands : public CommandFixture {
protected:
    void add_device(const std::string& id, const std::string& name) {
        cast::CastDevice device;
        device.id = id;
        device.name = name;
        device.protocol = cast::CastProtocol::Dlna;
        // Nothing listens there: a receiver call would fail, so a success proves none was made.
        device.address = "http://127.0.0.1:9/description.xml";
        device.capabilities = {true, true, true};
        device.online = true;
        // The table stays locked until this function returns. emplace keeps an existing entry, so
        // adding the same id twice would leave the first device in place.
        auto table = cast::lock_device_table(*context->hub);
        table->emplace(id, device);
    }

    // A server recorded as running: the address the receivers are told is the loopback one.
    void server_running() {
        // Only a record is written, with no listener behind it. That is enough to get cast_play
        // past its serverNotRunning answer.
        server::LanServerInfo info;
        info.bound_port = 6601;
        info.server_capabilities.media_capability.value = std::string(43, 'm');
        std::unique_lock lock(context->control->server_info_mutex);
        context->control->server_info = info;
    }

    // The state of a device that is selected but plays nothing. Tests compare the whole object, so
    // a field added to or removed from the state has to be changed here as well.
    Json state_of(const std::string& device_id, const std::string& name) {
        return Json{{"deviceId", device_id}, {"deviceName", name}, {"movieId", nullptr},
                    {"episode", 0},          {"title", nullptr},   {"playing", false},
                    {"positionSecs", 0.0},   {"volume", 1.0},      {"mode", nullptr},
                    {"streamError", nullptr}};
    }
};

} // namespace

TEST_F(CastCommands, FailuresArriveAsTheCastErrorObjectAndArgumentsAsTexts) {
    add_device("tv-1", "Living room");
    add_device("tv-2", "Kitchen");
    // Selecting tv-1 gives the session a device. Without it the tv-2 rows below would not be
    // testing a session that belongs to another receiver.
    ASSERT_EQ(call("select_device", Json{{"deviceId", "tv-1"}}),
              resolved(state_of("tv-1", "Living room")));
    // The rows also fix the order of the checks. An unknown id gives deviceNotFound although it is
    // not the session's device either, and "TV-1" is unknown because letter case counts. The
    // integer 10 passes as a position, since that row fails with sessionChanged and not with an
    // argument text, while the string "10" does not.
    const std::vector<std::tuple<std::string, Json, Answer>> cases = {
        {"select_device",
         {{"deviceId", "tv-9"}},
         rejected({{"kind", "deviceNotFound"}, {"id", "tv-9"}})},
        {"cast_pause",
         {{"deviceId", "tv-9"}},
         rejected({{"kind", "deviceNotFound"}, {"id", "tv-9"}})},
        {"cast_stop",
         {{"deviceId", "TV-1"}},
         rejected({{"kind", "deviceNotFound"}, {"id", "TV-1"}})},
        // Known, but not the device of the session.
        {"cast_pause", {{"deviceId", "tv-2"}}, rejected({{"kind", "sessionChanged"}})},
        {"cast_seek",
         {{"deviceId", "tv-2"}, {"positionSecs", 10}},
         rejected({{"kind", "sessionChanged"}})},
        {"cast_volume",
         {{"deviceId", "tv-2"}, {"level", 0.5}},
         rejected({{"kind", "sessionChanged"}})},
        {"select_device", Json::object(),
         rejected("invalid args `deviceId` for command `select_device`: command select_device "
                  "missing required key deviceId")},
        {"cast_stop",
         {{"deviceId", 7}},
         rejected("invalid args `deviceId` for command `cast_stop`: invalid type: integer `7`, "
                  "expected a string")},
        {"cast_seek",
         {{"deviceId", "tv-1"}, {"positionSecs", "10"}},
         rejected("invalid args `positionSecs` for command `cast_seek`: invalid type: string "
                  "\"10\", expected f64")},
        {"cast_volume",
         {{"deviceId", "tv-1"}},
         rejected("invalid args `level` for command `cast_volume`: command cast_volume missing "
                  "required key level")},
    };
    // Subscribed after the select above, so that anything published by that select is not mistaken
    // for an event of a refused call.
    auto subscriber = context->bus->subscribe();
    for (const auto& [name, args, expected] : cases) {
        EXPECT_EQ(call(name, args), expected) << name << " " << args;
    }
    EXPECT_FALSE(subscriber.try_receive()) << "a refused call published nothing";
    EXPECT_EQ(call_now("cast_state"), resolved(state_of("tv-1", "Living room")))
        << "the session stays with its device";
}

TEST_F(CastCommands, ACastCommandAnswersWhileTheLibraryLockIsHeldOnTheOnlyIoThread) {
    // Replacing the runtime destroys the fixture's own, so the context needs the executor of the
    // new one. With a single io thread, a command that blocked it would hold up the others.
    runtime.emplace(1);
    context->runtime = runtime->io.get_executor();
    add_device("tv-1", "Living room");
    auto held = library::lock_db(*db);
    ASSERT_TRUE(held);
    // A playability call waits on the pool for the lock; the io thread stays free.
    auto waiting = start("playability", Json{{"movieId", 1}});
    EXPECT_EQ(call("select_device", Json{{"deviceId", "tv-1"}}),
              resolved(state_of("tv-1", "Living room")));
    // tv-2 was not added in this test, hence deviceNotFound and not sessionChanged.
    EXPECT_EQ(call("cast_pause", Json{{"deviceId", "tv-2"}}),
              rejected({{"kind", "deviceNotFound"}, {"id", "tv-2"}}));
    // A wait of zero only looks at the future: the playability call must still be pending while
    // the lock is held.
    EXPECT_EQ(waiting.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    // Assigning an error destroys the guard inside held and so releases the library lock. Without
    // this the get() below would not return. The rejection that follows shows that the waiting
    // call went on to look for the movie.
    held = std::unexpected(util::Error{});
    EXPECT_EQ(waiting.get(), rejected("movie 1 not found"));
}

TEST_F(CastCommands, PlayAsksForTheLanAddressOffTheOnlyIoThread) {
    runtime.emplace(1);
    context->runtime = runtime->io.get_executor();
    add_device("tv-1", "Living room");
    server_running();
    // The address query blocks until the test lets it go, as a slow netlink answer would.
    auto asked = std::make_shared<std::promise<void>>();
    // The promises are shared because the query runs on another thread and may still be finishing
    // when the test body is left.
    auto release = std::make_shared<std::promise<void>>();
    // A shared_future can be copied along with the lambda that captures it, which a plain future
    // does not allow.
    std::shared_future<void> released = release->get_future().share();
    context->lan_queries.interface_addresses = [] {
        return std::vector<boost::asio::ip::address>{};
    };
    context->lan_queries.preferred_ipv4_address =
        [asked, released]() -> std::optional<boost::asio::ip::address_v4> {
        // A promise can be set only once, so this query supports a single call; a second one would
        // throw. The test starts just one cast_play.
        asked->set_value();
        (void)released.wait_for(std::chrono::seconds(120));
        // Reached after the release, or after the time limit that keeps a lost release from
        // blocking the thread for good.
        return std::nullopt;
    };
    // Releases the query on whichever way the test is left. A failed ASSERT returns early, and a
    // plain call at the end of the body would then be skipped.
    struct Release {
        std::shared_ptr<std::promise<void>> release;
        ~Release() { release->set_value(); }
    } release_at_end{release};

    auto play = start("cast_play", Json{{"deviceId", "tv-1"}, {"movieId", 1}});
    // Waiting for the query to begin ensures that cast_play is really blocked before the select
    // starts. Otherwise the select could be answered first and prove nothing.
    ASSERT_EQ(asked->get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "cast_play never asked for the LAN address";
    auto select = start("select_device", Json{{"deviceId", "tv-1"}});
    // A select needs the hub lock as well as the io thread, so its answer shows that cast_play
    // holds neither while it asks for the address.
    ASSERT_EQ(select.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "select_device got no answer while cast_play's address query was blocked";
    EXPECT_EQ(select.get(), resolved(state_of("tv-1", "Living room")));
    EXPECT_EQ(play.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "cast_play answered before its address query returned";
}

TEST_F(CastCommands, TheCastStateIsAnsweredWhileACastOperationHoldsTheHub) {
    add_device("tv-1", "Living room");
    ASSERT_EQ(call("select_device", Json{{"deviceId", "tv-1"}}).ok, true);
    // An optional lets the test choose the moment of release with reset() instead of waiting for
    // the end of the scope.
    std::optional<util::AsyncMutex::Guard> operation;
    boost::asio::co_spawn(
        runtime->io,
        [&]() -> boost::asio::awaitable<void> {
            // The guard is moved into the test's variable, so the lock outlives the coroutine that
            // took it. The get() on the spawned coroutine returns once the lock is held, which
            // makes the calls below start from a known state.
            operation.emplace(co_await cast::lock_cast_hub(*context->hub));
        },
        boost::asio::use_future)
        .get();
    // Reading the state must not wait for the hub lock, or this call would get no answer while the
    // test holds it.
    EXPECT_EQ(call_now("cast_state"), resolved(state_of("tv-1", "Living room")));
    // A select waits behind the held lock and goes on once it is released.
    auto select = start("select_device", Json{{"deviceId", "tv-1"}});
    EXPECT_EQ(select.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    operation.reset();
    EXPECT_TRUE(select.get().ok);
}

TEST_F(CastCommands, PlayWithoutALanServerIsRefusedBeforeCastingIsCalled) {
    add_device("tv-1", "Living room");
    ASSERT_TRUE(call("select_device", Json{{"deviceId", "tv-1"}}).ok);
    // This is the number of devices, not the table. The guard is a temporary that ends with the
    // statement, so the commands below can lock the table again.
    const auto table = cast::lock_device_table(*context->hub)->size();
    auto subscriber = context->bus->subscribe();
    // Each set of arguments would fail for another reason too: an unknown device, a missing movie,
    // an empty id. The same answer for all three shows that the server is checked before any of
    // these.
    for (const Json& args : {Json{{"deviceId", "tv-9"}, {"movieId", 1}},
                             Json{{"deviceId", "tv-1"}, {"movieId", 404}, {"episode", 7}},
                             Json{{"deviceId", ""}, {"movieId", -1}, {"episode", nullptr}}}) {
        EXPECT_EQ(call("cast_play", args), rejected({{"kind", "serverNotRunning"}})) << args;
    }
    // Argument types are checked even before the server. The number 1.0 is refused as floating
    // point although its value is whole, and the message prints it as `1`.
    EXPECT_EQ(call("cast_play", Json{{"deviceId", "tv-1"}, {"movieId", 1.0}}),
              rejected("invalid args `movieId` for command `cast_play`: invalid type: floating "
                       "point `1`, expected i64"));
    EXPECT_FALSE(subscriber.try_receive());
    EXPECT_EQ(cast::lock_device_table(*context->hub)->size(), table);
    EXPECT_EQ(call_now("cast_state"), resolved(state_of("tv-1", "Living room")));
}

TEST_F(CastCommands, PlayWithoutAnEpisodePlaysEpisodeZero) {
    // The file and its rows make movie 5 playable, so the refusals below cannot come from a
    // missing film.
    auto copied =
        movanith::test::copy_clip(movanith::test::h264_aac_mp4(), dir / "videos" / "film.mp4");
    ASSERT_TRUE(copied) << copied.error().message;
    exec("INSERT INTO place (id, path) VALUES (1, '" + (dir / "videos").string() +
         "'); INSERT INTO movie (id, title, relative_path, place_id) VALUES (5, 'Film', "
         "'/film.mp4', 1)");
    add_device("tv-1", "Living room");
    server_running();
    // Episode 0 is the film's own file, so the play gets as far as the (absent) receiver; any
    // other episode is one the film does not have.
    const Answer zero =
        call("cast_play", Json{{"deviceId", "tv-1"}, {"movieId", 5}, {"episode", 0}});
    ASSERT_FALSE(zero.ok);
    // Getting past the episode check is what matters here. The exact failure is left open, since
    // it depends on how the absent receiver is reported.
    EXPECT_NE(zero.value["kind"], "episodeNotFound") << zero;
    // A missing episode and a null one must both give the very answer of an explicit 0, compared
    // as a whole.
    for (const Json& args : {Json{{"deviceId", "tv-1"}, {"movieId", 5}},
                             Json{{"deviceId", "tv-1"}, {"movieId", 5}, {"episode", nullptr}}}) {
        EXPECT_EQ(call("cast_play", args), zero) << args;
    }
    // With the same device and server, only the episode or the movie differs now, so these two
    // lookups fail by themselves before a receiver could matter.
    EXPECT_EQ(call("cast_play", Json{{"deviceId", "tv-1"}, {"movieId", 5}, {"episode", 3}}),
              rejected({{"kind", "episodeNotFound"}, {"movieId", 5}, {"episode", 3}}));
    EXPECT_EQ(call("cast_play", Json{{"deviceId", "tv-1"}, {"movieId", 6}}),
              rejected({{"kind", "movieNotFound"}, {"id", 6}}));
}

// Set only for the inner run. The test that creates the namespace and the one meant to run in it
// both read it to decide which of them skips.
constexpr const char* inside_marker = "MOVANITH_COMMANDS_EMPTY_NETWORK";

// Discovery on a network with nothing on it: this binary again, inside a namespace of its own.
TEST(CastDiscoveryNetns, RunsInsideANetworkOfItsOwn) {
    if (std::getenv(inside_marker) != nullptr) {
        GTEST_SKIP() << "already inside";
    }
    if (!movanith::test::running_as_root()) {
        GTEST_SKIP() << "network namespaces need root";
    }
    auto ns = movanith::test::Netns::create();
    ASSERT_TRUE(ns);
    // The filter selects just the discovery test, and the 0 expected is the exit status of that
    // inner run.
    EXPECT_EQ(movanith::test::rerun_inside(*ns, "CastCommands.DiscoveryInAnEmptyNetwork*",
                                           {{inside_marker, "1"}}),
              0);
}

TEST_F(CastCommands, DiscoveryInAnEmptyNetworkAnswersNoDevicesAfterItsWindow) {
    // Outside the namespace a receiver on the real network could answer, and the empty list
    // expected below would not hold.
    if (std::getenv(inside_marker) == nullptr) {
        GTEST_SKIP() << "runs inside its namespace";
    }
    // The device is added and selected before the discovery, so its absence afterwards is the work
    // of the discovery itself.
    add_device("tv-1", "Living room");
    ASSERT_TRUE(call("select_device", Json{{"deviceId", "tv-1"}}).ok);
    // A steady clock is not moved by changes of the system time, so the difference can be compared
    // with the window.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(call("discover_devices"), resolved(Json::array()));
    // An empty list must not come early: discovery has to listen for at least 3 seconds before it
    // says that nothing is there.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
    // The receiver the last discovery did not find is unknown to every command.
    for (const char* name : {"select_device", "cast_pause", "cast_stop"}) {
        // Having been the selected device gives tv-1 no exception: once it has left the table,
        // selecting, pausing and stopping all answer deviceNotFound.
        EXPECT_EQ(call(name, Json{{"deviceId", "tv-1"}}),
                  rejected({{"kind", "deviceNotFound"}, {"id", "tv-1"}}))
            << name;
    }
}
