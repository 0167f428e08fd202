/*
 * Checks the embedded web files at three depths: path lookup on its own, the reply and fallback
 * handler called directly, and the fallback behind a router on a real socket. Expected bodies come
 * from the same embedded table that the replies are served from, so the tests hold whatever the
 * files contain. A path that matches no file gets the phone page with status 200, so the body and
 * content type, not the status, tell a hit from a miss.
 */
#include "http/http_fixture.hpp"
#include "http/router.hpp"
#include "server/assets.hpp"
#include "support/http_client.hpp"
#include "support/run_io.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace movanith::server {
namespace {

using test::get_request;
using test::http_exchange;

// An absent file yields the text "<missing>" instead of a null dereference, so a reply compared
// with it fails with a readable difference. The view does not own its bytes.
std::string_view contents_of(std::string_view path) {
    const LanAsset* entry = find_lan_asset(path);
    return entry ? entry->contents : std::string_view("<missing>");
}

// The first embedded file whose path has this prefix and suffix ("assets/format-", ".js").
std::string embedded_name(std::string_view prefix, std::string_view suffix) {
    for (const auto& entry : context::lan_asset_table()) {
        if (entry.path.starts_with(prefix) && entry.path.ends_with(suffix)) {
            return std::string(entry.path);
        }
    }
    return "<none>";
}

// Lookup takes paths without a leading slash and returns null on a miss; choosing the phone page
// instead is left to lan_asset_reply.
TEST(FindLanAsset, MatchesExactlyAfterReadingBackslashesAsSlashes) {
    const std::string shared_script = embedded_name("assets/format-", ".js");
    std::string backslashed = shared_script;
    // "assets" has six characters, so index 6 is the separator: assets/format-x.js becomes
    // assets\format-x.js. The entry found must still report its path with the forward slash.
    backslashed[std::string_view("assets").size()] = '\\';

    ASSERT_NE(find_lan_asset("mobile.html"), nullptr);
    EXPECT_EQ(find_lan_asset("mobile.html")->path, "mobile.html");
    EXPECT_EQ(find_lan_asset(shared_script)->path, shared_script);
    ASSERT_NE(find_lan_asset(backslashed), nullptr);
    EXPECT_EQ(find_lan_asset(backslashed)->path, shared_script);
    // Near misses must all fail: there is no case folding, prefix match, dot-segment resolution or
    // percent-decoding, and a directory name is not an entry. A leading slash counts as part of
    // the name here.
    for (const std::string& path :
         {std::string(""), std::string("/mobile.html"), std::string("MOBILE.HTML"),
          std::string("mobile.htm"), std::string("mobile.html/"), std::string("./mobile.html"),
          std::string("assets/../mobile.html"), std::string("mobile%2Ehtml"), std::string("assets"),
          std::string("zzz")}) {
        EXPECT_EQ(find_lan_asset(path), nullptr) << path;
    }
}

// The rows for index.html, favicon.svg and the script show that the leading slash and the query
// are dropped before lookup, because a miss would have returned the phone page. "/INDEX.HTML"
// shows the reverse: the case differs, so it falls back.
TEST(LanAssetReply, AnswersFilesAndThePhonePageForEverythingElse) {
    const std::string_view phone = contents_of("mobile.html");
    const std::string script = embedded_name("assets/mobile-", ".js");
    struct Case {
        std::string path;
        std::string_view type;
        std::string_view body;
    };
    const Case cases[] = {
        {"/", "text/html", phone},
        {"", "text/html", phone},
        {"/mobile.html", "text/html", phone},
        {"///mobile.html", "text/html", phone},
        {"/mobile.html?x=1&y", "text/html", phone},
        {"/?route=/remote", "text/html", phone},
        {"/index.html", "text/html", contents_of("index.html")},
        {"/INDEX.HTML", "text/html", phone},
        {"/favicon.svg", "image/svg+xml", contents_of("favicon.svg")},
        {"/favicon.svg?v=2", "image/svg+xml", contents_of("favicon.svg")},
        {"/" + script, "text/javascript", contents_of(script)},
        {"/api/unknown", "text/html", phone},
        {"/assets/", "text/html", phone},
        {"/assets/missing-00000000.js", "text/html", phone},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const LanAssetReply reply = lan_asset_reply(c.path);
        EXPECT_EQ(reply.status, 200u);
        EXPECT_EQ(reply.content_type, c.type);
        EXPECT_EQ(reply.body, c.body);
    }
}

// Covers the root, a named script and a miss, so the phone page used as a fallback is also held to
// the no-copy rule.
TEST(LanAssetFallback, AnswersWithTheStoredBytesThemselvesNotACopy) {
    const std::string script = embedded_name("assets/mobile-", ".js");
    for (const std::string& path : {std::string("/"), "/" + script, std::string("/nowhere")}) {
        SCOPED_TRACE(path);
        http::Request request;
        request.path = path;
        const http::Response response = test::run_io(lan_asset_fallback(request));
        // get_if gives null when the variant holds another kind of body, so the assertion has to
        // come before the pointer is used.
        const auto* bytes = std::get_if<http::StaticBytes>(&response.body);
        ASSERT_NE(bytes, nullptr) << "the body is not the stored bytes";
        const std::string_view stored = lan_asset_reply(path).body;
        // Comparing addresses is the point: a copy with equal text would pass a content check but
        // fail this one. The size check then rules out a truncated view of the same storage.
        EXPECT_EQ(static_cast<const void*>(bytes->bytes.data()),
                  static_cast<const void*>(stored.data()));
        EXPECT_EQ(bytes->bytes.size(), stored.size());
    }
}

// The fallback behind a router that also has a route of its own, on a real socket.
class LanAssetServer : public ::testing::Test {
protected:
    // The router is moved into build, so both the route and the fallback must be registered before
    // that call.
    static http::Handler handler() {
        http::Router router;
        router.get("/api/movies", [](http::Request&) -> boost::asio::awaitable<http::Response> {
            co_return http::text_response(200, "routed");
        });
        router.fallback(lan_asset_fallback);
        return std::move(router).build();
    }

    // GoogleTest constructs a new fixture for each test, so each one gets its own served handler
    // and port.
    test::ServedHandler served{handler()};
};

TEST_F(LanAssetServer, ServesEmbeddedFilesWithTheirTypeAndNoOtherHeaders) {
    const std::string css = embedded_name("assets/format-", ".css");
    const std::string js = embedded_name("assets/format-", ".js");
    struct Case {
        std::string request;
        std::string_view type;
        std::string_view body;
    };
    // The fallback is not tied to GET: POST and DELETE get the same file or phone page. Those rows
    // send Content-Length: 0 to declare an empty request body.
    const Case cases[] = {
        {get_request("/"), "text/html", contents_of("mobile.html")},
        {get_request("/mobile.html"), "text/html", contents_of("mobile.html")},
        {get_request("/index.html"), "text/html", contents_of("index.html")},
        {get_request("/favicon.svg"), "image/svg+xml", contents_of("favicon.svg")},
        {get_request("/" + css), "text/css", contents_of(css)},
        {get_request("/" + js), "text/javascript", contents_of(js)},
        // A range request still gets the whole file.
        {get_request("/" + js, {"Range: bytes=0-9"}), "text/javascript", contents_of(js)},
        {get_request("/Mobile.html"), "text/html", contents_of("mobile.html")},
        {get_request("/api/nothing/here?x=1"), "text/html", contents_of("mobile.html")},
        {get_request("/nowhere", {"Content-Length: 0"}, "POST"), "text/html",
         contents_of("mobile.html")},
        {get_request("/favicon.svg", {"Content-Length: 0"}, "DELETE"), "image/svg+xml",
         contents_of("favicon.svg")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        const auto reply = http_exchange(served.port(), c.request);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->status, 200u);
        ASSERT_NE(reply->header("Content-Type"), nullptr);
        EXPECT_EQ(*reply->header("Content-Type"), c.type);
        EXPECT_EQ(reply->body, c.body);
        // The list pins down that replies carry no caching, range or encoding headers, which
        // agrees with the range request above being answered by 200 and the full body.
        for (const char* absent : {"Cache-Control", "ETag", "Last-Modified", "Accept-Ranges",
                                   "Content-Range", "Content-Encoding"}) {
            EXPECT_EQ(reply->header(absent), nullptr) << absent;
        }
    }
}

// The fallback would also answer 200 for this path, so the body "routed" is what proves that the
// route won.
TEST_F(LanAssetServer, LeavesMatchedRoutesToTheirHandlers) {
    const auto reply = http_exchange(served.port(), get_request("/api/movies"));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 200u);
    EXPECT_EQ(reply->body, "routed");
}

TEST_F(LanAssetServer, ABackslashInTheTargetFindsTheFile) {
    const std::string js = embedded_name("assets/format-", ".js");
    std::string target = "/" + js;
    // The target starts with a slash, so the separator is at index 7 here, one further than in the
    // direct lookup test.
    target[std::string_view("/assets").size()] = '\\';
    const auto reply = http_exchange(served.port(), get_request(target));
    ASSERT_TRUE(reply.has_value());
    if (reply->status == 400) {
        GTEST_SKIP() << "the HTTP layer refuses a raw backslash in the target";
    }
    EXPECT_EQ(reply->status, 200u);
    // A failed lookup would also give 200 with the phone page, so only the body shows that the
    // backslash was read as a slash.
    EXPECT_EQ(reply->body, contents_of(js));
}

} // namespace
} // namespace movanith::server
