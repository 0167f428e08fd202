// The program's commands through the real page bridge: what the page receives is what the
// commands answered, events before the reply that follows them.

#include "desktop/window_fixture.hpp"
#include "support/media_clips.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace movanith::test {
namespace {

using util::Json;

// Calls the program's commands from script in a live page and checks that results, rejections and
// events come through the bridge as the commands produced them. The tests share one driver and
// with it the settings and the library, so a place added by one test is still there for the next.
// `outcome` suits a single call; the refresh test runs a longer script, because it has to look at
// the received events at the moment the reply arrives.
class CommandsBridge : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        driver_ = std::make_unique<WindowDriver>(DriverOptions{.private_network = true});
    }
    static void TearDownTestSuite() { driver_.reset(); }
    void SetUp() override { ASSERT_TRUE(driver_->started()); }

    // `call` is pasted in after `await`, so a chain with `.then` also works as long as it is one
    // expression.
    static Json outcome(const std::string& call) {
        return driver_->eval("try { return {resolved: await " + call +
                             "}; } catch (e) { return {rejected: e, type: typeof e}; }");
    }

    static std::unique_ptr<WindowDriver> driver_;
};

std::unique_ptr<WindowDriver> CommandsBridge::driver_;

TEST_F(CommandsBridge, ResultsAndRefusalsArriveUnchanged) {
    // The rows run in order and depend on it: `get_config` reads back the "off" that the row
    // before it stored. That row also shows that an unknown key such as `extra` is ignored. A
    // rejection may be an object, as for the device 'tv-9', and must not be flattened into a
    // string.
    const struct {
        const char* call;
        const char* expected;
    } cases[] = {
        {"movanithBridge.invoke('app_version')", R"({"resolved":"0.2.2"})"},
        {"movanithBridge.invoke('set_config', {key: 'hw_accel', value: 'off', extra: [1]})",
         R"({"resolved":null})"},
        {"movanithBridge.invoke('get_config', {key: 'hw_accel'})", R"({"resolved":"off"})"},
        {"movanithBridge.invoke('server_status')", R"({"resolved":true})"},
        {"movanithBridge.invoke('no_such_command', {})",
         R"({"rejected":"Command no_such_command not found","type":"string"})"},
        {"movanithBridge.invoke('select_device', {deviceId: 'tv-9'})",
         R"({"rejected":{"kind":"deviceNotFound","id":"tv-9"},"type":"object"})"},
        {"movanithBridge.invoke('add_place', new ArrayBuffer(4))",
         R"({"rejected":"invalid args `path` for command `add_place`: command add_place expected )"
         R"(a value for key path but the IPC call used a bytes payload","type":"string"})"},
        {"movanithBridge.invoke('add_place', new Uint8Array([1, 2]))",
         R"({"rejected":"invalid args `path` for command `add_place`: command add_place expected )"
         R"(a value for key path but the IPC call used a bytes payload","type":"string"})"},
        {"movanithBridge.invoke('remove_place', {id: 5.5})",
         R"({"rejected":"invalid args `id` for command `remove_place`: invalid type: floating )"
         R"(point `5.5`, expected i64","type":"string"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        EXPECT_SAME_JSON(outcome(c.call), Json::parse(c.expected));
    }
    // Texts the page can make that are not well-formed JSON for the core are refused whole; a
    // NUL is an ordinary character.
    const Json lone = outcome("movanithBridge.invoke('add_place', {path: '\\ud800'})");
    EXPECT_EQ(lone["type"], "string") << lone;
    const Json nul = outcome("movanithBridge.invoke('add_place', {path: 'a\\u0000b'})"
                             ".then(() => movanithBridge.invoke('list_places'))");
    // Fatal, since the next line takes the last element.
    ASSERT_TRUE(nul["resolved"].is_array()) << nul;
    // The length is given because a plain C string would end at the NUL and compare against "a"
    // alone. `back()` relies on the new place being listed last.
    EXPECT_EQ(nul["resolved"].back()["path"], std::string("a\0b", 3));
    // The phone link names this machine's address and the server's capability.
    const Json link = outcome("movanithBridge.invoke('server_url')")["resolved"];
    ASSERT_TRUE(link.is_string()) << link;
    EXPECT_TRUE(link.get<std::string>().starts_with("http://127.0.0.1:66")) << link;
    // Counts the characters behind "#access=", which is itself 8 long: in a link of 73 characters
    // with the marker at index 22, 73 - 22 - 8 leaves the 43 expected.
    EXPECT_EQ(link.get<std::string>().size() - link.get<std::string>().find("#access=") - 8, 43u);
}

TEST_F(CommandsBridge, ARefreshShowsItsProgressAndTheRefreshEventBeforeItsReply) {
    for (const auto& [name, clip] :
         {std::pair{"one.mp4", h264_aac_mp4()}, std::pair{"two.mkv", h264_aac_mkv()}}) {
        // The clips must be in the folder before the refresh runs, or it would find nothing to
        // add.
        auto copied = copy_clip(clip, driver_->dir() / "videos" / name);
        ASSERT_TRUE(copied) << copied.error().message;
    }
    const std::string folder = (driver_->dir() / "videos").string();
    // Both listeners are awaited before anything can emit. `seen` is built straight after the
    // refresh reply with no `await` between, so an event arriving later would be missing from it;
    // that is what proves the order.
    const Json seen = driver_->eval(R"(
        await collect("library:scan-progress");
        await collect("library:refresh");
        const place = await movanithBridge.invoke("add_place", {path: )" +
                                    util::json_text(Json(folder)) + R"(});
        const reply = await movanithBridge.invoke("refresh_library");
        const seen = {
            place,
            progress: (received["library:scan-progress"] || []).length,
            refresh: received["library:refresh"] || [],
            reply,
        };
        const movies = await movanithBridge.invoke("query_movies", {query: {search: "one"}});
        seen.titles = movies.map((m) => m.title);
        return seen;)");
    // Only a lower bound, so the number of progress steps may change.
    EXPECT_GE(seen["progress"].get<int>(), 1) << seen;
    // Fatal, because the first event is read next; exactly one is allowed per refresh.
    ASSERT_EQ(seen["refresh"].size(), 1u) << seen;
    EXPECT_SAME_JSON(seen["refresh"][0], seen["reply"]);
    EXPECT_EQ(seen["reply"]["added"].size(), 2u) << seen;
    // Titles come from the file names here, so searching for "one" finds one.mp4 and leaves out
    // two.mkv.
    EXPECT_EQ(seen["titles"], Json::array({"one"})) << seen;
}

} // namespace
} // namespace movanith::test
