// The cast commands: arguments, the CastError objects of casting unchanged, and no cast command
// held up by the library lock.

#include "command_fixture.hpp"

#include "cast/hub.hpp"
#include "util/broadcast.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

using namespace movanith;
using namespace movanith::commands::test_fixture;
using util::Json;

namespace {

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
        auto table = cast::lock_device_table(*context->hub);
        table->emplace(id, device);
    }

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
    ASSERT_EQ(call("select_device", Json{{"deviceId", "tv-1"}}),
              resolved(state_of("tv-1", "Living room")));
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
    auto subscriber = context->bus->subscribe();
    for (const auto& [name, args, expected] : cases) {
        EXPECT_EQ(call(name, args), expected) << name << " " << args;
    }
    EXPECT_FALSE(subscriber.try_receive()) << "a refused call published nothing";
    EXPECT_EQ(call_now("cast_state"), resolved(state_of("tv-1", "Living room")))
        << "the session stays with its device";
}

TEST_F(CastCommands, ACastCommandAnswersWhileTheLibraryLockIsHeldOnTheOnlyIoThread) {
    runtime.emplace(1);
    context->runtime = runtime->io.get_executor();
    add_device("tv-1", "Living room");
    auto held = library::lock_db(*db);
    ASSERT_TRUE(held);
    // A playability call waits on the pool for the lock; the io thread stays free.
    auto waiting = start("playability", Json{{"movieId", 1}});
    EXPECT_EQ(call("select_device", Json{{"deviceId", "tv-1"}}),
              resolved(state_of("tv-1", "Living room")));
    EXPECT_EQ(call("cast_pause", Json{{"deviceId", "tv-2"}}),
              rejected({{"kind", "deviceNotFound"}, {"id", "tv-2"}}));
    EXPECT_EQ(waiting.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    held = std::unexpected(util::Error{});
    EXPECT_EQ(waiting.get(), rejected("movie 1 not found"));
}

TEST_F(CastCommands, TheCastStateIsAnsweredWhileACastOperationHoldsTheHub) {
    add_device("tv-1", "Living room");
    ASSERT_EQ(call("select_device", Json{{"deviceId", "tv-1"}}).ok, true);
    std::optional<util::AsyncMutex::Guard> operation;
    boost::asio::co_spawn(
        runtime->io,
        [&]() -> boost::asio::awaitable<void> {
            operation.emplace(co_await cast::lock_cast_hub(*context->hub));
        },
        boost::asio::use_future)
        .get();
    EXPECT_EQ(call_now("cast_state"), resolved(state_of("tv-1", "Living room")));
    // A select waits behind the held lock and goes on once it is released.
    auto select = start("select_device", Json{{"deviceId", "tv-1"}});
    EXPECT_EQ(select.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    operation.reset();
    EXPECT_TRUE(select.get().ok);
}
