// The page bridge in a real view: the test page calls window.movanithBridge, the driver answers
// through the program's start with its test commands.

#include "desktop/window_fixture.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace movanith::test {
namespace {

using util::Json;

// Runs JavaScript in a live test page through `driver_->eval` and compares the JSON it returns,
// while `driver_->request` plays the core's side, such as emitting an event or opening a window.
// One driver serves the whole suite, so what a test leaves in the page, in the core or among the
// windows is still there for the next one; the tests stay apart by using event names of their own.
// `outcome` turns a resolved or rejected call into a plain value. Where order matters, a test
// awaits a later call and only then reads what the page has received.
class Bridge : public ::testing::Test {
protected:
    static void SetUpTestSuite() { driver_ = std::make_unique<WindowDriver>(); }
    // Reset here, so the driver goes when the suite ends and not during static destruction at
    // process exit.
    static void TearDownTestSuite() { driver_.reset(); }
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test calls `eval` on a
    // driver that did not start.
    void SetUp() override { ASSERT_TRUE(driver_->started()); }

    // The outcome of one bridge call as {"resolved": value} or {"rejected": value, "type": …}.
    static Json outcome(const std::string& call, const std::string& label = "Main") {
        // The call is pasted in after `await`, so it must be a single JavaScript expression.
        // `typeof` and `instanceof` are taken in the page because an Error written as JSON is just
        // `{}` and could not be told from a plain object afterwards.
        return driver_->eval("try { return {resolved: await " + call +
                                 "}; } catch (e) { return {rejected: e, type: typeof e, "
                                 "isError: e instanceof Error}; }",
                             label);
    }

    static std::unique_ptr<WindowDriver> driver_;
};

std::unique_ptr<WindowDriver> Bridge::driver_;

TEST_F(Bridge, ExistsFrozenInTheTopFrameOnly) {
    EXPECT_EQ(driver_->eval("return Object.isFrozen(window.movanithBridge)"), true);
    // Sorted, so the order in which the bridge defines its members does not matter; the list is
    // compared whole, so adding a member to the bridge means extending it here.
    EXPECT_EQ(driver_->eval("return Object.keys(window.movanithBridge).sort()"),
              Json::parse(R"(["assetUrl","emit","emitTo","invoke","listen"])"));
    // A frame of our own origin gets no bridge of its own.
    EXPECT_EQ(driver_->eval(R"(
        const frame = document.createElement("iframe");
        frame.src = "/test.html";
        const loaded = new Promise((resolve) => frame.onload = resolve);
        document.body.appendChild(frame);
        await loaded;
        const inner = frame.contentWindow.movanithBridge;
        frame.remove();
        return inner === undefined;)"),
              true);
}

TEST_F(Bridge, InvokeCarriesValuesBothWays) {
    // Each entry is JavaScript source, not JSON: it lands behind `const v = `, which is why an
    // `Array.from` call can stand beside the literals. 9007199254740991 is 2^53 - 1, the largest
    // integer up to which a JavaScript number is exact.
    const char* values[] = {
        "null",
        "0",
        "-1.5e300",
        "9007199254740991",
        "true",
        R"("")",
        R"("quote \" backslash \\ </script> \u2028 \u2029 \u0000 🎬 é")",
        R"({"nested": {"list": [1, "two", null, {"three": 3}]}})",
        "Array.from({length: 1 << 17}, (_, i) => i)", // a little over 1 MiB of JSON
    };
    for (const char* value : values) {
        SCOPED_TRACE(value);
        // Both sides are compared inside the page and only a boolean comes back, so the result
        // does not depend on how `eval` carries the value itself. JSON.stringify is sensitive to
        // key order, which cannot matter here since each object in the table has one key.
        EXPECT_EQ(driver_->eval(std::string("const v = ") + value +
                                "; const r = await movanithBridge.invoke('echo', {value: v}); "
                                "return JSON.stringify(r) === JSON.stringify(v);"),
                  true);
    }
}

TEST_F(Bridge, InvokeAnswersAndRefusesAsThePageExpects) {
    // Binary arguments come back from `echo` as a length and the first bytes. 258 is 0x0102, so
    // its little-endian buffer reads [2,1]; a DataView from offset 1 over [9,8,7] must send [8,7]
    // and not the whole buffer. The last size case is one byte above 16 MiB. Every rejection
    // expects `isError` false: pages get plain strings or objects, never an Error.
    const struct {
        const char* call;
        const char* expected; // JSON of the outcome
    } cases[] = {
        {"movanithBridge.invoke('reject', {value: 'it failed'})",
         R"({"rejected":"it failed","type":"string","isError":false})"},
        {"movanithBridge.invoke('reject', {value: {kind: 'deviceNotFound'}})",
         R"({"rejected":{"kind":"deviceNotFound"},"type":"object","isError":false})"},
        {"movanithBridge.invoke('late', {value: [1, 2]})", R"({"resolved":[1,2]})"},
        {"movanithBridge.invoke('drop')",
         R"({"rejected":"command drop ended without a reply","type":"string","isError":false})"},
        {"movanithBridge.invoke('nothing_here')",
         R"({"rejected":"Command nothing_here not found","type":"string","isError":false})"},
        {"movanithBridge.invoke('echo', new Uint8Array([0, 1, 255]))",
         R"({"resolved":{"length":3,"first":[0,1,255]}})"},
        {"movanithBridge.invoke('echo', new Uint16Array([258]).buffer)",
         R"({"resolved":{"length":2,"first":[2,1]}})"},
        {"movanithBridge.invoke('echo', new DataView(new Uint8Array([9, 8, 7]).buffer, 1))",
         R"({"resolved":{"length":2,"first":[8,7]}})"},
        {"movanithBridge.invoke('echo', [1])",
         R"({"rejected":"invalid args for command echo: expected an object, got sequence","type":"string","isError":false})"},
        {"movanithBridge.invoke('echo', {value: 'x'.repeat(17 * 1024 * 1024)})",
         R"({"rejected":"invalid args for command echo: larger than 16 MiB","type":"string","isError":false})"},
        {"movanithBridge.invoke('echo', new Uint8Array(16 * 1024 * 1024 + 1))",
         R"({"rejected":"invalid args for command echo: larger than 16 MiB","type":"string","isError":false})"},
        {"movanithBridge.invoke(5)",
         R"({"rejected":"invoke needs a command name","type":"string","isError":false})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        EXPECT_SAME_JSON(outcome(c.call), Json::parse(c.expected));
    }
}

TEST_F(Bridge, ArgumentsJsonCannotWriteAreRefusedUnsent) {
    // JSON.stringify throws a TypeError on a BigInt such as `1n`; the page must still see the
    // bridge's own string rejection and not that exception.
    const Json refused = outcome("movanithBridge.invoke('echo', {value: 1n})");
    EXPECT_EQ(refused["type"], "string");
    // Only the prefix is pinned, so the wording after it may change.
    EXPECT_TRUE(
        refused["rejected"].get<std::string>().starts_with("invalid args for command echo: "))
        << refused;
}

TEST_F(Bridge, DirectPostsGetAClearRefusal) {
    // These go to the WebKit message handler directly, around `movanithBridge` and the checks it
    // makes. The first two are not strings, the third is a string but not JSON, the fourth is
    // valid JSON without `cmd`, and the fifth holds half of a surrogate pair. The brackets are
    // balanced, so their depth is the only thing to refuse. The last is 64 MiB of text plus its
    // two quotes, 67108866 characters.
    const struct {
        const char* message;
        const char* error_start;
    } cases[] = {
        {"5", "invalid bridge message: expected a JSON text"},
        {"{cmd: 'echo'}", "invalid bridge message: expected a JSON text"},
        {"'garbage'", "invalid bridge message: "},
        {R"('{"args": {}}')", "invalid bridge message: no command name"},
        {R"('{"cmd": "echo", "args": {"value": "\\ud800"}}')", "invalid bridge message: "},
        {"'['.repeat(100000) + ']'.repeat(100000)", "invalid bridge message: "},
        {"'\"' + 'x'.repeat(64 * 1024 * 1024) + '\"'",
         "invalid bridge message: larger than the bridge accepts"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // The handler answers with JSON text, and a refusal is a normal reply with `ok` false:
        // were the promise rejected instead, the `await` would throw and there would be nothing to
        // parse.
        Json reply = driver_->eval(std::string("return JSON.parse(await "
                                               "window.webkit.messageHandlers.movanith."
                                               "postMessage(") +
                                   c.message + "));");
        EXPECT_EQ(reply["ok"], false);
        // Fatal, because the next check reads the error as a string.
        ASSERT_TRUE(reply["error"].is_string()) << reply.dump();
        EXPECT_TRUE(reply["error"].get<std::string>().starts_with(c.error_start)) << reply["error"];
    }
}

TEST_F(Bridge, AThousandCallsAtOnceAllGetTheirAnswer) {
    // Even numbers go to `late` and odd ones to `echo`, so two kinds of reply are in flight
    // together. Promise.all keeps the order of the calls, so answers swapped between calls 2 and 3
    // would show as `answers[2] === 3` and fail.
    EXPECT_EQ(driver_->eval(R"(
        const calls = Array.from({length: 1000}, (_, i) =>
            movanithBridge.invoke(i % 2 ? 'echo' : 'late', {value: i}));
        const answers = await Promise.all(calls);
        return answers.every((v, i) => v === i);)"),
              true);
}

TEST_F(Bridge, PluginCommandsNeedTheirEntryAndTheMainWindow) {
    // A refused `plugin:` command gets the same ACL text even for a made-up name like
    // `plugin:nothing|at_all`, whereas an unknown command without that prefix is reported as not
    // found. Keep the two apart when changing the dispatch.
    const struct {
        const char* command;
        const char* rejection;
    } main_window[] = {
        {"plugin:dialog|message", "Command plugin:dialog|message not allowed by ACL"},
        {"plugin:dialog|save", "Command plugin:dialog|save not allowed by ACL"},
        {"plugin:updater|check", "Command plugin:updater|check not allowed by ACL"},
        {"plugin:updater|download", "Command plugin:updater|download not allowed by ACL"},
        {"plugin:updater|install", "Command plugin:updater|install not allowed by ACL"},
        {"plugin:updater|download_and_install",
         "Command plugin:updater|download_and_install not allowed by ACL"},
        {"plugin:opener|open_url", "Command plugin:opener|open_url not allowed by ACL"},
        {"plugin:autostart|enable", "Command plugin:autostart|enable not allowed by ACL"},
        {"plugin:nothing|at_all", "Command plugin:nothing|at_all not allowed by ACL"},
        // The program's own commands are not checked: their bodies answer.
        {"check_update", "invalid updater configuration: no update endpoint is configured"},
        {"query_movie", "invalid args `id` for command `query_movie`: command query_movie missing "
                        "required key id"},
        {"no_such_command", "Command no_such_command not found"},
    };
    for (const auto& c : main_window) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(
            outcome(std::string("movanithBridge.invoke('") + c.command + "', {})")["rejected"],
            c.rejection);
    }
    // Admitted from "Main": the chooser's own argument check answers (and no chooser opens).
    const Json chooser = outcome("movanithBridge.invoke('plugin:dialog|open', {directory: 'yes'})");
    EXPECT_TRUE(chooser["rejected"].get<std::string>().starts_with(
        "invalid args `directory` for command `open`: "))
        << chooser.dump();

    // The new label differs from "Main" only in case, so the refusals below also show that labels
    // are compared case-sensitively.
    ASSERT_EQ(
        driver_->request({{"op", "open_window"}, {"label", "main"}, {"page", "test.html"}})["ok"],
        true);
    // The same command got as far as its argument check from "Main" above; here the window alone
    // makes the difference.
    EXPECT_EQ(outcome("movanithBridge.invoke('plugin:dialog|open', {})", "main")["rejected"],
              "Command plugin:dialog|open not allowed by ACL");
    // `listen` is refused under the name `plugin:event|listen`, so subscribing passes the same
    // admission check as the plugin commands.
    EXPECT_EQ(outcome("movanithBridge.listen('x', () => {})", "main")["rejected"],
              "Command plugin:event|listen not allowed by ACL");
    // The program's own commands still answer in this window: the restriction covers plugin
    // commands, not the bridge as a whole.
    EXPECT_EQ(outcome("movanithBridge.invoke('app_version')", "main")["resolved"], "0.2.2");
    EXPECT_EQ(outcome("movanithBridge.invoke('echo', {value: 7})", "main")["resolved"], 7);
}

TEST_F(Bridge, CoreEventsReachThePageInOrderWithReplies) {
    // Awaited, so the listener is registered before the core starts to emit. The check then wants
    // payload i at index i for 0 to 199, which catches a lost, doubled or reordered event.
    driver_->eval("await collect('order:test'); return null;");
    // 200 events emitted from an io thread, then the reply: all of them are there when it lands.
    EXPECT_EQ(driver_->eval(R"(
        await movanithBridge.invoke('emit_then_reply', {event: 'order:test', count: 200});
        const got = received['order:test'] || [];
        return got.length === 200 && got.every((v, i) => v === i);)"),
              true);
}

TEST_F(Bridge, PayloadsArriveByteForByte) {
    // The text holds what could break out of a script or a string literal on the way: quotes,
    // backslashes, a closing script tag, the line separators U+2028 and U+2029, and characters of
    // two and four UTF-8 bytes.
    const Json payload = {{"text", "\"quotes\" \\back\\slashes\\ </script><script>alert(1)</script>"
                                   " \u2028\u2029 \xF0\x9F\x8E\xAC \xC3\xA9 ');//"},
                          {"list", {1, 2.5, nullptr, true}}};
    driver_->eval("await collect('payload:test'); return null;");
    ASSERT_EQ(
        driver_->request({{"op", "emit"}, {"event", "payload:test"}, {"payload", payload}})["ok"],
        true);
    // The emit of a page goes through the same FIFO: once its reply lands, the first is there.
    EXPECT_SAME_JSON(driver_->eval("await movanithBridge.emit('payload:flush'); "
                                   "return received['payload:test'];"),
                     Json::array({payload}));
}

TEST_F(Bridge, PageEventsReachCoreListenersAndTargetedWindows) {
    ASSERT_EQ(driver_->request({{"op", "listen"}, {"event", "page:said"}})["ok"], true);
    driver_->eval("await collect('to:main'); await collect('to:all'); return null;");
    // An emit to a label without a window is not an error: the call to 'Nobody' is awaited like
    // the others, and its payload must simply go nowhere.
    driver_->eval("await movanithBridge.emit('page:said', {n: 1});"
                  "await movanithBridge.emitTo('Main', 'to:main', 'mine');"
                  "await movanithBridge.emitTo('Nobody', 'to:main', 'lost');"
                  "await movanithBridge.emit('to:all', 'everyone'); return null;");
    // Exact lists prove both delivery and its absence: a stray delivery would turn the first into
    // ["mine","lost"].
    EXPECT_EQ(driver_->eval("return [received['to:main'], received['to:all']]"),
              Json::parse(R"([["mine"],["everyone"]])"));
    // The core listens to `page:said` alone, and the whole record is compared, so `to:all` showing
    // up here would fail too.
    Json core = driver_->request({{"op", "core_events"}})["value"];
    EXPECT_SAME_JSON(core, Json::parse(R"([{"event":"page:said","payload":{"n":1}}])"));
}

TEST_F(Bridge, UnlistenStopsDeliveryAtOnce) {
    // `stop` is not awaited, so it must take effect by the time it returns: payload 1 has arrived
    // with the reply to its emit, while 2 and 3, sent right after, must not be added.
    EXPECT_EQ(driver_->eval(R"(
        const got = [];
        const stop = await movanithBridge.listen('un:listen', (e) => got.push(e.payload));
        await movanithBridge.emit('un:listen', 1);
        stop();
        stop(); // a second call does nothing
        await movanithBridge.emit('un:listen', 2);
        await movanithBridge.emit('un:listen', 3);
        return got;)"),
              Json::array({1}));
}

TEST_F(Bridge, RefusesEventNamesOutsideTheAlphabet) {
    for (const char* name : {"with space", "dot.name", "", "quote\\\""}) {
        SCOPED_TRACE(name);
        // Dumping the name as JSON gives a quoted and escaped JavaScript literal, so the quote and
        // backslash of the last name reach the bridge instead of ending the string early.
        const std::string js_name = Json(name).dump();
        // `outcome` sets `type` only for a rejection, so this one comparison shows both that the
        // call was refused and that the reason is a string.
        EXPECT_EQ(outcome("movanithBridge.listen(" + js_name + ", () => {})")["type"], "string");
        EXPECT_EQ(outcome("movanithBridge.emit(" + js_name + ", 1)")["type"], "string");
        // The core's own emit must refuse the same names as the page's calls.
        EXPECT_EQ(driver_->request({{"op", "emit"}, {"event", name}})["ok"], false);
    }
}

TEST_F(Bridge, EventsReachAHiddenWindow) {
    driver_->eval("await collect('while:hidden'); return null;");
    ASSERT_EQ(driver_->request({{"op", "hide"}})["ok"], true);
    ASSERT_EQ(driver_->request({{"op", "emit"}, {"event", "while:hidden"}, {"payload", 5}})["ok"],
              true);
    // The flush is emitted after the event, so once its reply lands the payload must have been
    // delivered, all while the window is still hidden.
    EXPECT_EQ(driver_->eval("await movanithBridge.emit('hidden:flush'); "
                            "return received['while:hidden'];"),
              Json::array({5}));
    // Later tests share this window, so it is shown again.
    ASSERT_EQ(driver_->request({{"op", "show_main_window"}})["ok"], true);
}

TEST_F(Bridge, AReloadedPageStartsWithoutListeners) {
    driver_->eval("await collect('before:reload'); return null;");
    ASSERT_EQ(driver_->request({{"op", "load"}, {"page", "test.html"}})["ok"], true);
    // The new document listens to another event; the old listener's event reaches nobody, and
    // the new page's own listener still gets exactly its own.
    driver_->eval("await collect('after:reload'); return null;");
    // `ok` is expected although no listener is left: emitting to nobody succeeds.
    ASSERT_EQ(driver_->request({{"op", "emit"}, {"event", "before:reload"}, {"payload", 1}})["ok"],
              true);
    ASSERT_EQ(driver_->request({{"op", "emit"}, {"event", "after:reload"}, {"payload", 2}})["ok"],
              true);
    // All of `received` is compared, so a `before:reload` key would fail the test even if the new
    // listener got its payload.
    EXPECT_EQ(driver_->eval("await movanithBridge.emit('reload:flush'); return received;"),
              Json::parse(R"({"after:reload":[2]})"));
}

} // namespace
} // namespace movanith::test
