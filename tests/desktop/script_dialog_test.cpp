// The page's alert and confirm as native message boxes: their text shown as it is, and the answer
// the page gets for each way of closing them.

#include "desktop/window_fixture.hpp"

#include <gtest/gtest.h>

#include <string>

namespace movanith::test {
namespace {

using util::Json;

TEST(ScriptDialogs, AlertAndConfirmAreNativeMessageBoxes) {
    WindowDriver driver;
    ASSERT_TRUE(driver.started());
    const std::string text = "<b>Remove</b> \"A & B\"?\n&amp; second line";
    driver.eval("await movanithBridge.listen('ask', (e) => {"
                "window.dialogResult = String(window[e.payload.call](e.payload.text)); });"
                "return null;");
    struct Case {
        const char* call;
        const char* answer;
        Json result; // what the page's call returned, as text
    } cases[] = {
        {"confirm", "ok", "true"},        {"confirm", "cancel", "false"},
        {"confirm", "closed", "false"},   {"alert", "ok", "undefined"},
        {"alert", "closed", "undefined"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.call) + " " + c.answer);
        // Asked through an event: the call blocks the page's scripts until the box is closed,
        // and nothing of the test may wait for the page meanwhile.
        driver.eval("window.dialogResult = null; return null;");
        ASSERT_EQ(driver.request({{"op", "emit"},
                                  {"event", "ask"},
                                  {"payload", {{"call", c.call}, {"text", text}}}})["ok"],
                  true);
        const Json shown = driver.request({{"op", "message_dialogs"}, {"at_least", 1}})["value"];
        ASSERT_EQ(shown.size(), 1u) << shown.dump();
        EXPECT_EQ(shown[0]["title"], "Movanith");
        EXPECT_EQ(shown[0]["text"], text);
        ASSERT_EQ(driver.request(
                      {{"op", "answer_message_dialog"}, {"index", 0}, {"answer", c.answer}})["ok"],
                  true);
        EXPECT_EQ(driver.eval("while (window.dialogResult === null) {"
                              "await new Promise((r) => setTimeout(r, 10)); }"
                              "return window.dialogResult;"),
                  c.result);
        EXPECT_EQ(driver.request({{"op", "message_dialogs"}})["value"], Json::array());
    }
}

} // namespace
} // namespace movanith::test
