/*
 * Feeds text to the functions between the web page and the native side and checks both what they
 * accept and how they refuse. Messages from the page are parsed into a command whose arguments are
 * either JSON or raw bytes, and events travel the other way as a line of script. The URI tests
 * cover the step before a file is looked up, where a request address becomes a page key, a file
 * path or a choice of image size. Most tests are tables with one input per row, and an empty
 * optional stands for a refusal.
 */
#include "platform/desktop/bridge_message.hpp"
#include "platform/desktop/scheme_paths.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace movanith::platform::desktop {
namespace {

TEST(BridgeMessage, ReadsCallsStrictly) {
    // Leaving out args gives an empty object, but args of null or of an array is refused. Base64
    // has to be complete: "AAE" lacks its padding, "A=AA" has it in the middle and "AA E" contains
    // a space. Giving both args and bytes is an error even when both are empty. The expected bytes
    // are built with the explicit length 10, 6 for the prefix and 4 for the data, because the data
    // contains a zero that would otherwise end the string.
    const struct {
        std::string text;
        std::optional<std::string> args; // JSON text, "bytes:<raw>", or none for a refusal
        // Left empty in the rows that are accepted, where it is not read.
        std::string error_start;
    } cases[] = {
        {R"({"cmd":"a","args":{"x":1}})", R"({"x":1})", ""},
        {R"({"cmd":"a"})", "{}", ""},
        {R"({"cmd":"a","bytes":"AAEC/w=="})", std::string("bytes:\x00\x01\x02\xff", 10), ""},
        {R"({"cmd":"a","bytes":""})", "bytes:", ""},
        {"not json", std::nullopt, "invalid bridge message: "},
        {"[1]", std::nullopt, "invalid bridge message: expected an object"},
        {R"({"args":{}})", std::nullopt, "invalid bridge message: no command name"},
        {R"({"cmd":""})", std::nullopt, "invalid bridge message: no command name"},
        {R"({"cmd":5})", std::nullopt, "invalid bridge message: no command name"},
        {R"({"cmd":"a","cmd":"b"})", std::nullopt, "invalid bridge message: "},
        {R"({"cmd":"a","args":[1]})", std::nullopt,
         "invalid args for command a: expected an object"},
        {R"({"cmd":"a","args":null})", std::nullopt,
         "invalid args for command a: expected an object"},
        {R"({"cmd":"a","bytes":"AAE"})", std::nullopt, "invalid args for command a: bytes are not"},
        {R"({"cmd":"a","bytes":"A=AA"})", std::nullopt,
         "invalid args for command a: bytes are not"},
        {R"({"cmd":"a","bytes":"AA E"})", std::nullopt,
         "invalid args for command a: bytes are not"},
        {R"({"cmd":"a","bytes":5})", std::nullopt, "invalid args for command a: bytes are not"},
        {R"({"cmd":"a","args":{},"bytes":""})", std::nullopt, "invalid args for command a: both"},
        {R"({"cmd":"a","args":{"s":"\ud800"}})", std::nullopt, "invalid bridge message: "},
        {std::string(130, '[') + std::string(130, ']'), std::nullopt, "invalid bridge message: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 60));
        auto call = parse_bridge_message(c.text);
        if (!c.args) {
            ASSERT_FALSE(call);
            EXPECT_TRUE(call.error().starts_with(c.error_start)) << call.error();
            continue;
        }
        ASSERT_TRUE(call) << call.error();
        EXPECT_EQ(call->command, "a");
        // The prefix tells which alternative of the variant is expected, and substr(6) removes it.
        // With nothing after the prefix, the call must carry an empty byte string, which differs
        // from having no arguments.
        if (c.args->starts_with("bytes:")) {
            ASSERT_TRUE(std::holds_alternative<std::string>(call->args));
            EXPECT_EQ(std::get<std::string>(call->args), c.args->substr(6));
        } else {
            ASSERT_TRUE(std::holds_alternative<util::Json>(call->args));
            EXPECT_EQ(std::get<util::Json>(call->args).dump(), *c.args);
        }
    }
}

TEST(BridgeMessage, RefusesMessagesLargerThanThePageSends) {
    // The text is well-formed JSON with a command and an object of arguments, so only its size can
    // be the reason for the refusal. The s value alone fills the limit, and the 27 characters
    // around it push the message over.
    std::string text = R"({"cmd":"a","args":{"s":")" + std::string(max_message_size, 'x') + "\"}}";
    auto call = parse_bridge_message(text);
    ASSERT_FALSE(call);
    EXPECT_EQ(call.error(), "invalid bridge message: larger than the bridge accepts");
}

TEST(BridgeMessage, EventNames) {
    // The accepted names show the permitted characters: letters, digits, hyphen, slash, colon and
    // underscore. An empty name, other punctuation, white space even at the end, and letters
    // outside ASCII are refused.
    for (const char* good : {"a", "library:scan-progress", "deep-link://new-url", "A_9/x:y-z"}) {
        EXPECT_TRUE(valid_event_name(good)) << good;
    }
    for (const char* bad : {"", "a b", "a.b", "a\"b", "é", "a\n", "a|b"}) {
        EXPECT_FALSE(valid_event_name(bad)) << bad;
    }
}

TEST(BridgeMessage, EventScriptCarriesThePayloadAsOneStringLiteral) {
    // Collects what could end the literal or the script early: quotes, backslashes, a closing
    // script tag, the line separator U+2028 and text that would close the call. The last escape is
    // a character of four UTF-8 bytes.
    const util::Json payload = "\"quote\" \\ </script> \xE2\x80\xA8 \xF0\x9F\x8E\xAC');alert(1);//";
    const std::string script = event_delivery_script("x", payload, {3, 4});
    ASSERT_TRUE(script.starts_with("window.__movanithDeliver(\""));
    ASSERT_TRUE(script.ends_with("\");"));
    // Reading the literal back as JSON gives the message, and the message the payload.
    const std::string literal = script.substr(25, script.size() - 25 - 2);
    auto text = util::parse_json_strict(literal);
    ASSERT_TRUE(text);
    ASSERT_TRUE(text->is_string());
    // The second parse is needed because the message is JSON inside a string: the first one only
    // undoes the quoting of the literal.
    auto message = util::parse_json_strict(text->get<std::string>());
    ASSERT_TRUE(message);
    EXPECT_EQ((*message)["payload"], payload);
    EXPECT_EQ((*message)["ids"].dump(), "[3,4]");
    EXPECT_EQ((*message)["event"], "x");
}

TEST(SchemePaths, PageKeys) {
    // An empty path and "/" both mean the index page, and the query and fragment are dropped. The
    // host has to be exactly localhost, without a port. Escapes are decoded, so %20 becomes a
    // space, while a malformed escape or an encoded zero byte is refused.
    const struct {
        const char* uri;
        std::optional<std::string> key;
    } cases[] = {
        {"movanith-app://localhost/", "/index.html"},
        {"movanith-app://localhost", "/index.html"},
        {"movanith-app://localhost/?x=1", "/index.html"},
        {"movanith-app://localhost/assets/a.js?v=2#f", "/assets/a.js"},
        {"movanith-app://localhost/a%20b.css", "/a b.css"},
        {"movanith-app://localhost/%2e%2e/x", "/../x"}, // no such key: not found later
        {"movanith-app://localhost/a%zz", std::nullopt},
        {"movanith-app://localhost/a%00b", std::nullopt},
        {"movanith-app://localhost.evil/index.html", std::nullopt},
        {"movanith-app://localhost:80/index.html", std::nullopt},
        {"movanith-app://other/index.html", std::nullopt},
        {"asset://localhost/index.html", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        EXPECT_EQ(page_key_from_uri(c.uri), c.key);
    }
}

TEST(SchemePaths, AssetPaths) {
    // Stricter than the page keys: dot segments, empty segments and a trailing slash are refused,
    // also when the dots are escaped. A slash that appears only through decoding is refused too.
    // The query and fragment are cut off before decoding, so %23 survives as # in the name, and
    // decoding happens once: %25c gives %c and stays that way.
    const struct {
        const char* uri;
        std::optional<std::string> path;
    } cases[] = {
        {"asset://localhost/data/cover/1.jpg", "/data/cover/1.jpg"},
        {"asset://localhost/data/cover/a%23b%25c%20d/%C3%A9.jpg",
         "/data/cover/a#b%c d/\xC3\xA9.jpg"},
        {"asset://localhost/data/cover/1.jpg?x#y", "/data/cover/1.jpg"},
        {"asset://localhost/data/cover/..", std::nullopt},
        {"asset://localhost/data/cover/%2e%2e/library.db", std::nullopt},
        {"asset://localhost/data/cover/%2E/1.jpg", std::nullopt},
        {"asset://localhost/data/cover/a%2Fb", std::nullopt},
        {"asset://localhost/data/cover/a%00b", std::nullopt},
        {"asset://localhost/data//cover/1.jpg", std::nullopt},
        {"asset://localhost/data/cover/", std::nullopt},
        {"asset://localhost/", std::nullopt},
        {"asset://localhost", std::nullopt},
        {"asset://localhostdata/cover/1.jpg", std::nullopt},
        {"asset://other/data/cover/1.jpg", std::nullopt},
        {"asset://localhost/a%zz", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        EXPECT_EQ(asset_path_from_uri(c.uri), c.path);
    }
}

TEST(SchemePaths, CardSizeQuery) {
    // The query has to be exactly size=card, so a longer value or another parameter before it does
    // not count. A question mark after # belongs to the fragment and starts no query. The scheme
    // and host are checked as well.
    const struct {
        const char* uri;
        bool card;
    } cases[] = {
        {"asset://localhost/data/cover/1.jpg?size=card", true},
        {"asset://localhost/data/cover/1.jpg?size=card#f", true},
        {"asset://localhost/data/cover/1.jpg", false},
        {"asset://localhost/data/cover/1.jpg?size=cards", false},
        {"asset://localhost/data/cover/1.jpg?x=1&size=card", false},
        {"asset://localhost/data/cover/1.jpg#?size=card", false},
        {"asset://other/data/cover/1.jpg?size=card", false},
        {"movanith-app://localhost/a.jpg?size=card", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        EXPECT_EQ(asset_wants_card_size(c.uri), c.card);
    }
}

} // namespace
} // namespace movanith::platform::desktop
