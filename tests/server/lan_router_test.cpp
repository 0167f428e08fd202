/*
 * Sends HTTP requests to a LAN router served on a local port and checks the status, headers and
 * body that come back. Together the tests pin the order in which the layers answer: host check,
 * then method and preflight, then access check, then request body. They also keep the three
 * capabilities apart: control admits as bearer or cookie, media counts in the path of the receiver
 * routes, and desktop counts as a query of the event stream. The fixture's library is new and
 * empty, so replies such as "[]" or 404 show that a request got past the checks. A few tests call
 * the host check and the error helpers directly.
 */
#include "http/router.hpp"
#include "library/database.hpp"
#include "server/access.hpp"
#include "server/internal_error.hpp"
#include "server/lan_fixture.hpp"
#include "server/lan_router.hpp"
#include "support/http_client.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace movanith::server {
namespace {

using test::get_request;
using test::http_exchange;
using test::HttpReply;
using test::LanRouterFixture;
using test::RawConnection;
using namespace std::chrono_literals;

// A request with exactly the given header lines (no Host unless listed).
std::string raw_request(std::string_view method, std::string_view target,
                        const std::vector<std::string>& headers) {
    // Adds no header by itself, so a request with a body needs its Content-Length among the given
    // lines.
    std::string request = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
    for (const auto& line : headers) {
        request += line + "\r\n";
    }
    // The empty line ends the header block; without it the server would go on waiting for more
    // header lines.
    return request + "\r\n";
}

// The default Host passes the host check, so a caller that omits headers tests what comes after
// it. When no reply arrives, the expectation fails and an empty HttpReply is returned, since an
// ASSERT cannot be used in a function that returns a value.
HttpReply exchange(std::uint16_t port, std::string_view method, std::string_view target,
                   std::vector<std::string> headers = {"Host: 127.0.0.1:6600"}) {
    auto reply = http_exchange(port, raw_request(method, target, headers));
    EXPECT_TRUE(reply) << method << " " << target;
    return reply.value_or(HttpReply{});
}

// Vary counts as well as Allow-Origin: a reply to an unlisted origin carries Vary alone, and
// looking for Allow-Origin only would miss it.
bool has_cors_headers(const HttpReply& reply) {
    return reply.header("Vary") != nullptr ||
           reply.header("Access-Control-Allow-Origin") != nullptr;
}

// --- Host check ------------------------------------------------------------------------------

TEST(LanHostCheck, AdmitsOnlyLocalhostAndIpAddresses) {
    struct Case {
        // nullopt stands for a request without a Host field, which is a different case from an
        // empty one.
        std::optional<std::string> host;
        bool admitted;
    };
    std::vector<Case> cases = {
        {"localhost", true},
        {"localhost:6600", true},
        {"LOCALHOST", true},
        {"LocalHost:1", true},
        {"192.168.1.20:6601", true},
        {"127.0.0.1", true},
        {"0.0.0.0", true},
        {"[::1]:6600", true},
        {"[::1]", true},
        {"[fe80::1]", true},
        {"[::ffff:192.168.1.2]:80", true},
        {"localhost:", true}, // an empty port is still an authority; the port is not checked
        {"localhost:99999", true},
        {std::nullopt, false},
        {"", false},
        {"example.com", false},
        {"localhost.", false},
        {"localhost.:6600", false},
        {"user@localhost", false},
        {"@127.0.0.1", false},
        {"127.0.0.1:80@evil", false},
        {"192.168.01.20", false}, // leading zero
        {"192.168.1", false},
        {"1.2.3.4.5", false},
        {"256.1.1.1", false},
        {"::1", false}, // IPv6 needs its brackets in an authority
        {"[::1", false},
        {"[localhost]", false},
        {"[127.0.0.1]", false}, // not an IPv6 literal, so no authority
        {"[fe80::1%25eth0]", false},
        {"local host", false},
        {"localhost\t", false},
        {"l\x7f"
         "ocalhost",
         false},
        {"loc\xc3\xa4lhost", false},
        {"127.0.0.1:abc", false},
        {"%6cocalhost", false},
        {"localhost/x", false},
    };
    // Calls the check directly instead of through a server, because an HTTP parser may trim or
    // refuse some of these values (a trailing tab, a control byte) before the check could see
    // them.
    for (const auto& c : cases) {
        EXPECT_EQ(
            lan_host_admitted(c.host ? std::optional<std::string_view>(*c.host) : std::nullopt),
            c.admitted)
            << (c.host ? *c.host : "(missing)");
    }
}

// GoogleTest builds a new fixture object for each test, so every test has its own server, library
// and capabilities.
class LanRouterTest : public ::testing::Test {
protected:
    LanRouterFixture lan;
};

// Several rows would get another answer from a later layer: DELETE on /api/movies a 405, OPTIONS a
// preflight reply, /api/sse with a wrong capability a 401. Getting 421 for all of them shows that
// the host is checked before any of that. The row with no headers covers a missing Host.
TEST_F(LanRouterTest, HostCheckComesFirstAndCarriesNoCrossOriginHeaders) {
    struct Case {
        std::string method;
        std::string target;
        std::vector<std::string> headers;
    };
    std::vector<Case> cases = {
        {"DELETE", "/api/movies", {"Host: example.com", "Origin: http://localhost:5810"}},
        {"OPTIONS", "/api/movies", {"Host: example.com", "Origin: http://localhost:5810"}},
        {"GET", "/api/movies", {"Host: evil@127.0.0.1"}},
        {"GET", "/", {}},
        {"GET", "/favicon.svg", {"Host: localhost."}},
        {"GET", "/api/sse?desktop=x", {"Host: example.com"}},
    };
    for (const auto& c : cases) {
        HttpReply reply = exchange(lan.port(), c.method, c.target, c.headers);
        EXPECT_EQ(reply.status, 421) << c.method << " " << c.target;
        EXPECT_EQ(reply.body, "unrecognized LAN server host");
        EXPECT_EQ(*reply.header("Content-Type"), "text/plain; charset=utf-8");
        // The Origin in the first two rows is one the API accepts, so missing cross-origin headers
        // come from the refused host and not from the origin.
        EXPECT_FALSE(has_cors_headers(reply)) << c.method << " " << c.target;
    }
}

// Where a request goes is named once: an absolute-form target's host replaces the Host field
// (which is then ignored) and is checked as the Host is; two Host fields name no one.
TEST_F(LanRouterTest, AbsoluteTargetsAreCheckedByTheirHostAndTwoHostFieldsAreRefused) {
    struct Case {
        std::string target;
        std::vector<std::string> headers;
        unsigned status;
    };
    const std::vector<Case> cases = {
        {"http://example.com/favicon.svg", {"Host: 127.0.0.1"}, 421},
        {"http://evil@127.0.0.1/favicon.svg", {"Host: 127.0.0.1"}, 421},
        {"http:///favicon.svg", {"Host: 127.0.0.1"}, 421},
        {"http://127.0.0.1:6600/favicon.svg", {"Host: example.com"}, 200},
        {"HTTP://LOCALHOST/favicon.svg", {}, 200},
        {"/favicon.svg", {"Host: a", "Host: 127.0.0.1"}, 400},
        {"/favicon.svg", {"Host: 127.0.0.1", "Host: 127.0.0.1"}, 400},
        {"http://127.0.0.1/favicon.svg", {"Host: 127.0.0.1", "host: example.com"}, 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        HttpReply reply = exchange(lan.port(), "GET", c.target, c.headers);
        EXPECT_EQ(reply.status, c.status);
        if (c.status == 421) {
            EXPECT_EQ(reply.body, "unrecognized LAN server host");
        }
    }
}

// The requests carry no capability, so a 405 in place of a 401 shows that the method is checked
// before access.
TEST_F(LanRouterTest, KnownPathWithOtherMethodIs405WithoutCapability) {
    struct Case {
        std::string method;
        std::string target;
        std::string allow;
        // Whether the reply carries Vary, which the API routes add and the file and receiver
        // routes do not.
        bool cors;
    };
    std::vector<Case> cases = {
        {"DELETE", "/api/movies", "GET,HEAD", true},
        {"POST", "/api/sse", "GET,HEAD", true},
        {"GET", "/api/progress", "POST", true},
        {"GET", "/api/access", "POST", true},
        {"PUT", "/api/stream/abc/progress", "POST", true},
        {"POST", "/media/home/a.mkv", "GET,HEAD", false},
        {"POST", "/stream/s/master.m3u8", "GET,HEAD", false},
        {"DELETE", "/cast-media/x/home/a.mkv", "GET,HEAD", false},
    };
    for (const auto& c : cases) {
        HttpReply reply = exchange(lan.port(), c.method, c.target);
        EXPECT_EQ(reply.status, 405) << c.method << " " << c.target;
        // Stops the test if the header is missing, because the next line dereferences the pointer.
        ASSERT_NE(reply.header("Allow"), nullptr) << c.method << " " << c.target;
        EXPECT_EQ(*reply.header("Allow"), c.allow) << c.method << " " << c.target;
        EXPECT_EQ(reply.header("Vary") != nullptr, c.cors) << c.method << " " << c.target;
    }
}

// Route paths match exactly: "/api/sse/" with its trailing slash is not "/api/sse" and falls
// through to the page. The requests have no capability and partly use other methods, so neither
// 401 nor 405 may appear. The fallback's own status is left open, as it differs between these
// paths and methods.
TEST_F(LanRouterTest, UnmatchedPathsGoToThePageFallbackWhateverTheMethod) {
    for (std::string target :
         {"/", "/api/unknown", "/api/sse/", "/api/movies/", "/media/", "/assets/none.js"}) {
        for (std::string method : {"GET", "POST", "DELETE"}) {
            HttpReply reply = exchange(lan.port(), method, target);
            EXPECT_NE(reply.status, 401) << method << " " << target;
            EXPECT_NE(reply.status, 405) << method << " " << target;
            EXPECT_FALSE(has_cors_headers(reply)) << method << " " << target;
        }
    }
}

// --- cross-origin rules ----------------------------------------------------------------------

TEST_F(LanRouterTest, PreflightIsAnsweredWithoutCapability) {
    // A browser sends a preflight without credentials, so this must succeed with no Authorization
    // or Cookie. The accepted origin is sent back as it came, not as "*".
    HttpReply allowed = exchange(
        lan.port(), "OPTIONS", "/api/movies",
        {"Host: 127.0.0.1", "Origin: http://localhost:5810", "Access-Control-Request-Method: GET"});
    EXPECT_EQ(allowed.status, 200);
    EXPECT_EQ(allowed.body, "");
    EXPECT_EQ(*allowed.header("Access-Control-Allow-Origin"), "http://localhost:5810");
    EXPECT_EQ(*allowed.header("Access-Control-Allow-Methods"), "GET,POST");
    EXPECT_EQ(*allowed.header("Access-Control-Allow-Headers"), "authorization,content-type");
    // All three names have to stand in a single Vary line.
    EXPECT_EQ(allowed.header_count("Vary"), 1u);
    EXPECT_EQ(*allowed.header("Vary"),
              "origin, access-control-request-method, access-control-request-headers");
    EXPECT_EQ(allowed.header("Access-Control-Allow-Credentials"), nullptr);
    EXPECT_EQ(allowed.header("Access-Control-Max-Age"), nullptr);

    // Origins are compared as whole strings, so another port, an upper-case host or a trailing
    // slash each make a different origin. The answer is still 200 with Vary, but without
    // Allow-Origin, and that absence is what makes a browser block the call.
    for (std::string origin : {"http://evil.example", "http://localhost:5811",
                               "http://LOCALHOST:5810", "http://localhost:5810/"}) {
        HttpReply other = exchange(lan.port(), "OPTIONS", "/api/access",
                                   {"Host: 127.0.0.1", "Origin: " + origin});
        EXPECT_EQ(other.status, 200) << origin;
        EXPECT_EQ(other.header("Access-Control-Allow-Origin"), nullptr) << origin;
        EXPECT_NE(other.header("Vary"), nullptr) << origin;
    }
}

TEST_F(LanRouterTest, ApiRepliesCarryTheHeadersFileRoutesDoNot) {
    // The refusal needs the cross-origin headers too: without them a browser would hide the 401
    // from the calling script, which would see just a network error.
    HttpReply refused = exchange(lan.port(), "GET", "/api/movies",
                                 {"Host: 127.0.0.1", "Origin: http://127.0.0.1:5810"});
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(*refused.header("Access-Control-Allow-Origin"), "http://127.0.0.1:5810");
    EXPECT_NE(refused.header("Vary"), nullptr);

    HttpReply served = exchange(lan.port(), "GET", "/api/movies",
                                {"Host: 127.0.0.1", "Origin: http://localhost:5810",
                                 "Authorization: Bearer " + lan.control()});
    EXPECT_EQ(served.status, 200);
    EXPECT_EQ(served.body, "[]");
    EXPECT_EQ(*served.header("Access-Control-Allow-Origin"), "http://localhost:5810");

    // The bearer is valid, so the missing headers cannot be blamed on a refused request. The
    // /cast-media target has the media capability in its path, since that route checks it there.
    for (std::string target :
         std::vector<std::string>{"/media/tmp/none.mkv", "/stream/s/master.m3u8",
                                  "/cast-media/" + lan.media() + "/tmp/none.mkv", "/"}) {
        HttpReply file = exchange(lan.port(), "GET", target,
                                  {"Host: 127.0.0.1", "Origin: http://localhost:5810",
                                   "Authorization: Bearer " + lan.control()});
        EXPECT_FALSE(has_cors_headers(file)) << target;
    }
}

TEST(LanRouterOrigins, DesktopOriginsAreAParameter) {
    LanRouterOptions options;
    options.desktop_origins = {"movanith-app://localhost"};
    LanRouterFixture lan(options);
    HttpReply reply = exchange(lan.port(), "OPTIONS", "/api/sse",
                               {"Host: 127.0.0.1", "Origin: movanith-app://localhost"});
    EXPECT_EQ(*reply.header("Access-Control-Allow-Origin"), "movanith-app://localhost");
    HttpReply dev = exchange(lan.port(), "OPTIONS", "/api/sse",
                             {"Host: 127.0.0.1", "Origin: http://localhost:5810"});
    EXPECT_EQ(*dev.header("Access-Control-Allow-Origin"), "http://localhost:5810");
}

// --- pairing and the access check ------------------------------------------------------------

TEST_F(LanRouterTest, PairingSetsTheCookieThatThenAdmits) {
    // Pairing trades the control capability, sent once as a bearer, for a cookie with the same
    // value, which then admits requests that have no Authorization header.
    HttpReply paired = exchange(
        lan.port(), "POST", "/api/access",
        {"Host: 192.168.1.20:6600", "Authorization: Bearer " + lan.control(), "Content-Length: 0"});
    EXPECT_EQ(paired.status, 204);
    EXPECT_EQ(paired.body, "");
    EXPECT_EQ(paired.header_count("Set-Cookie"), 1u);
    EXPECT_EQ(*paired.header("Set-Cookie"),
              "movanith_access=" + lan.control() + "; Path=/; HttpOnly; SameSite=Strict");
    EXPECT_EQ(*paired.header("Cache-Control"), "no-store");

    // Cuts the header at its first semicolon, which leaves "movanith_access=" and the capability;
    // a browser would send back just this part, without the attributes.
    std::string cookie =
        paired.header("Set-Cookie")->substr(0, paired.header("Set-Cookie")->find(';'));
    HttpReply movies = exchange(lan.port(), "GET", "/api/movies",
                                {"Host: 192.168.1.20:6600", "Cookie: " + cookie});
    EXPECT_EQ(movies.status, 200);
    EXPECT_EQ(movies.body, "[]");

    // Forms that must not pair: no header, one of the other two capabilities, a lower-case scheme,
    // a second blank before the token, a token with one extra character, an empty token and
    // another scheme. No reply may set a cookie.
    for (std::string authorization : std::vector<std::string>{
             "", "Authorization: Bearer " + lan.media(), "Authorization: Bearer " + lan.desktop(),
             "Authorization: bearer " + lan.control(), "Authorization: Bearer  " + lan.control(),
             "Authorization: Bearer " + lan.control() + "x", "Authorization: Bearer ",
             "Authorization: Basic " + lan.control()}) {
        std::vector<std::string> headers = {"Host: 127.0.0.1", "Content-Length: 0"};
        // An empty string means no header at all; adding it as a line would end the header block.
        if (!authorization.empty()) {
            headers.push_back(authorization);
        }
        HttpReply refused = exchange(lan.port(), "POST", "/api/access", headers);
        EXPECT_EQ(refused.status, 401) << authorization;
        EXPECT_EQ(refused.body, "unauthorized");
        EXPECT_EQ(*refused.header("Cache-Control"), "no-store");
        EXPECT_EQ(refused.header("Set-Cookie"), nullptr);
    }
}

// If the first Authorization header holds a bearer token, that token alone decides, and a good
// cookie cannot repair a wrong one. The cookie is read when there is no such token, for example
// with a lower-case scheme, a bare "Bearer" or a value outside ASCII.
TEST_F(LanRouterTest, AccessCheckReadsBearerThenCookie) {
    const std::string good_cookie = "Cookie: movanith_access=" + lan.control();
    const std::string good_bearer = "Authorization: Bearer " + lan.control();
    struct Case {
        std::string name;
        std::vector<std::string> headers;
        unsigned status;
    };
    // Among cookies the first movanith_access found decides, also across several Cookie headers.
    // The name must match fully and the value is taken as it stands, quotes included. The wrong
    // bearer of 43 characters has the right length, so it must be refused for its content. In the
    // "first access cookie wins" row, substr(8) drops "Cookie: ", which is eight characters long,
    // to join the good pair onto the same header.
    std::vector<Case> cases = {
        {"nothing", {}, 401},
        {"cookie", {good_cookie}, 200},
        {"bearer", {good_bearer}, 200},
        {"wrong bearer wins over a good cookie", {good_cookie, "Authorization: Bearer nope"}, 401},
        {"wrong bearer of the capability's length",
         {good_cookie, "Authorization: Bearer " + std::string(43, 'A')},
         401},
        // Trailing blanks are not part of a header value: "Bearer " arrives as "Bearer".
        {"a bare scheme is no token", {good_cookie, "Authorization: Bearer "}, 200},
        {"lower-case scheme is no token, the cookie counts",
         {good_cookie, "Authorization: bearer nope"},
         200},
        {"first Authorization header only", {good_bearer, "Authorization: Bearer nope"}, 200},
        {"first Authorization header only, wrong first",
         {"Authorization: Bearer nope", good_bearer},
         401},
        {"another cookie first, blanks around",
         {"Cookie: theme=dark;   movanith_access=" + lan.control() + "  ; x=1"},
         200},
        {"name that only begins alike", {"Cookie: movanith_access2=" + lan.control()}, 401},
        {"quoted value is not unquoted",
         {"Cookie: movanith_access=\"" + lan.control() + "\""},
         401},
        {"second Cookie header", {"Cookie: a=1", good_cookie}, 200},
        {"first access cookie wins",
         {"Cookie: movanith_access=nope; " + good_cookie.substr(8)},
         401},
        {"non-ASCII Cookie header is skipped",
         {"Cookie: x=\xc3\xa4; movanith_access=nope", good_cookie},
         200},
        {"non-ASCII Authorization header is no token",
         {"Authorization: Bearer \xc3\xa4", good_cookie},
         200},
        {"media capability as bearer", {"Authorization: Bearer " + lan.media()}, 401},
        {"media capability as cookie", {"Cookie: movanith_access=" + lan.media()}, 401},
        {"desktop capability as bearer", {"Authorization: Bearer " + lan.desktop()}, 401},
        {"one character short", {"Cookie: movanith_access=" + lan.control().substr(1)}, 401},
    };
    for (const auto& c : cases) {
        std::vector<std::string> headers = {"Host: localhost:6600"};
        // Keeps the row's order, since some rows differ only in which Authorization or Cookie line
        // comes first.
        headers.insert(headers.end(), c.headers.begin(), c.headers.end());
        HttpReply reply = exchange(lan.port(), "GET", "/api/movies", headers);
        EXPECT_EQ(reply.status, c.status) << c.name;
        if (c.status == 401) {
            EXPECT_EQ(reply.body, "unauthorized") << c.name;
            EXPECT_EQ(*reply.header("Cache-Control"), "no-store") << c.name;
            EXPECT_EQ(*reply.header("Content-Type"), "text/plain; charset=utf-8") << c.name;
        }
    }
}

TEST_F(LanRouterTest, DesktopCapabilityOnlyAsQueryOfTheEventStream) {
    // Reads just the reply's head, because waiting for the whole reply would hang on an accepted
    // event stream. A status of 0 means that no head arrived.
    auto status_of = [&](const std::string& target) {
        RawConnection connection(lan.port());
        EXPECT_TRUE(connection.send(raw_request("GET", target, {"Host: 127.0.0.1"})));
        auto head = connection.read_head(); // the event stream never ends by itself
        return head ? head->status : 0u;
    };
    EXPECT_EQ(status_of("/api/sse?desktop=" + lan.desktop()), 200u);
    // The parameter is found between others, including one that has no value.
    EXPECT_EQ(status_of("/api/sse?x=1&desktop=" + lan.desktop() + "&y"), 200u);
    EXPECT_EQ(status_of("/api/sse?desktop"), 401u);
    // The first desktop parameter decides, so the right value in the second one does not help.
    EXPECT_EQ(status_of("/api/sse?desktop=nope&desktop=" + lan.desktop()), 401u);
    EXPECT_EQ(status_of("/api/sse?Desktop=" + lan.desktop()), 401u);
    // The control capability is not accepted as a desktop value, although it would admit as a
    // bearer or cookie.
    EXPECT_EQ(status_of("/api/sse?desktop=" + lan.control()), 401u);
    EXPECT_EQ(status_of("/api/sse?desktop=%" + lan.desktop()), 401u); // raw, not decoded
    // The desktop capability opens the event stream alone; the same query on another API route or
    // on a media file is refused.
    EXPECT_EQ(status_of("/api/movies?desktop=" + lan.desktop()), 401u);
    EXPECT_EQ(status_of("/media/tmp/x.mkv?desktop=" + lan.desktop()), 401u);
    EXPECT_NE(status_of("/api/sse/?desktop=" + lan.desktop()), 401u); // the page fallback
    // A wrong desktop value does not spoil a good cookie.
    RawConnection connection(lan.port());
    ASSERT_TRUE(connection.send(
        raw_request("GET", "/api/sse?desktop=nope",
                    {"Host: 127.0.0.1", "Cookie: movanith_access=" + lan.control()})));
    auto head = connection.read_head();
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200u);
}

// These requests carry neither Authorization nor Cookie, so the capability in the path is all that
// can admit them. The control and desktop capabilities are refused there. The 403 and 404 rows
// show that the media capability got through and the route itself then answered.
TEST_F(LanRouterTest, ReceiverRoutesCheckTheMediaCapabilityInTheirPath) {
    struct Case {
        std::string target;
        unsigned status;
    };
    std::vector<Case> cases = {
        {"/cast-media/" + lan.control() + "/tmp/x.mkv", 401},
        {"/cast-media/nope/tmp/x.mkv", 401},
        {"/cast-stream/" + lan.desktop() + "/s/master.m3u8", 401},
        {"/cast-media/" + lan.media() + "/tmp/none.mkv", 403},           // outside every root
        {"/cast-stream/" + lan.media() + "/nosession/master.m3u8", 404}, // no such session
    };
    for (const auto& c : cases) {
        HttpReply reply = exchange(lan.port(), "GET", c.target);
        EXPECT_EQ(reply.status, c.status) << c.target;
    }
    // The media capability admits nothing behind the access check.
    HttpReply media = exchange(lan.port(), "GET", "/media/tmp/x.mkv",
                               {"Host: 127.0.0.1", "Authorization: Bearer " + lan.media()});
    EXPECT_EQ(media.status, 401);
}

TEST_F(LanRouterTest, JsonBodiesAreRefusedByTheFrameworkBeforeTheRoute) {
    // Leaves the header block open, so that each request below can add its own content headers and
    // the closing empty line.
    std::string head = "POST /api/progress HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: "
                       "movanith_access=" +
                       lan.control() + "\r\n";
    // 3 MiB is 3,145,728 bytes and goes over the body limit. The 2 MiB body further down is within
    // it, as that one gets a parse error and not a 413.
    std::string oversized(3 * 1024 * 1024, ' ');
    auto too_large =
        http_exchange(lan.port(), head +
                                      "Content-Type: application/json\r\n"
                                      "Content-Length: " +
                                      std::to_string(oversized.size()) + "\r\n\r\n" + oversized);
    ASSERT_TRUE(too_large);
    EXPECT_EQ(too_large->status, 413);
    EXPECT_EQ(too_large->body, "Failed to buffer the request body: length limit exceeded");
    // Even a refusal made before the route runs has to carry the API's cross-origin headers.
    EXPECT_NE(too_large->header("Vary"), nullptr);

    // "{}" is valid JSON, so the content type alone causes this 415.
    auto wrong_type = http_exchange(lan.port(), head + "Content-Type: text/plain\r\n"
                                                       "Content-Length: 2\r\n\r\n{}");
    ASSERT_TRUE(wrong_type);
    EXPECT_EQ(wrong_type->status, 415);
    EXPECT_EQ(wrong_type->body, "Expected request with `Content-Type: application/json`");

    // A body of 2 MiB of "[" stops at the nesting limit (the reader's cost is pinned in
    // util_json_depth).
    const std::string deep(2 * 1024 * 1024, '[');
    auto too_deep = http_exchange(lan.port(), head +
                                                  "Content-Type: application/json\r\n"
                                                  "Content-Length: " +
                                                  std::to_string(deep.size()) + "\r\n\r\n" + deep);
    ASSERT_TRUE(too_deep);
    EXPECT_EQ(too_deep->status, 400);
    EXPECT_EQ(too_deep->body, "Failed to parse the request body as JSON: recursion limit exceeded");

    // Without access the body is not looked at: the access check answers first.
    auto unpaired = http_exchange(lan.port(), "POST /api/progress HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                              "Content-Type: text/plain\r\nContent-Length: "
                                              "2\r\n\r\n{}");
    ASSERT_TRUE(unpaired);
    EXPECT_EQ(unpaired->status, 401);
}

// Every route that takes a body reads it only behind the access check, and each of them does read
// it: an empty object is refused for its shape (422), not for a body never read.
TEST_F(LanRouterTest, BodiesAreReadOnlyForAdmittedRoutesThatTakeOne) {
    const char* body_routes[] = {
        "/api/progress",    "/api/stream",    "/api/stream/s1/progress",
        "/api/cast/select", "/api/cast/play", "/api/cast/pause",
        "/api/cast/stop",   "/api/cast/seek", "/api/cast/volume",
    };
    // Announces 2,097,152 bytes (2 MiB) that are never sent. With Expect: 100-continue the client
    // waits for an interim reply, so a server that starts to read the body shows it by sending
    // 100.
    const std::string announced = "Content-Type: application/json\r\nContent-Length: 2097152\r\n"
                                  "Expect: 100-continue\r\n\r\n";
    for (const char* target : body_routes) {
        SCOPED_TRACE(target);
        RawConnection unpaired(lan.port());
        ASSERT_TRUE(unpaired.send("POST " + std::string(target) +
                                  " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + announced));
        // The first head must already be the final 401. A server that went for the body first
        // would send 100 here or run into the ten seconds.
        auto refused = unpaired.read_head(10s);
        ASSERT_TRUE(refused) << "no answer to a header whose body never comes";
        EXPECT_EQ(refused->status, 401) << "no 100 Continue before the access check";
        // The connection has to close: the announced body was never sent, so the server could not
        // tell where a next request would begin.
        EXPECT_TRUE(unpaired.wait_closed(10s));

        // The same route with access: now the 100 must come, as proof that the route asks for the
        // body.
        RawConnection paired(lan.port());
        ASSERT_TRUE(paired.send("POST " + std::string(target) +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                                lan.control() +
                                "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
                                "Expect: 100-continue\r\n\r\n"));
        auto interim = paired.read_head(10s);
        ASSERT_TRUE(interim);
        EXPECT_EQ(interim->status, 100);
        // Sent after the interim reply, as the client of an Expect request does; the final reply
        // follows on the same connection.
        ASSERT_TRUE(paired.send("{}"));
        auto shaped = paired.read_reply(10s);
        ASSERT_TRUE(shaped);
        EXPECT_EQ(shaped->status, 422) << shaped->body;
    }

    // Pairing takes no body: it answers at once, and the connection closes after it.
    RawConnection pairing(lan.port());
    // The announced body is ignored even though access is granted, so the first head is the 204
    // and not a 100.
    ASSERT_TRUE(pairing.send("POST /api/access HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: "
                             "Bearer " +
                             lan.control() + "\r\n" + announced));
    auto paired = pairing.read_head(10s);
    ASSERT_TRUE(paired);
    EXPECT_EQ(paired->status, 204);
    EXPECT_TRUE(pairing.wait_closed(10s));
}

// --- internal failures -----------------------------------------------------------------------

TEST(LanFailureCatcher, AnswersInternalErrorForAnEscapedFailure) {
    // The co_return makes this lambda a coroutine, although it is not reached. So the exception is
    // raised while the handler is awaited, as in a real route, and not by the call that creates
    // the awaitable.
    http::Handler throwing = [](http::Request&) -> boost::asio::awaitable<http::Response> {
        throw std::runtime_error("secret detail");
        co_return http::empty_response(200);
    };
    test::ServedHandler served(http::with_layer(throwing, failure_catcher()));
    // Capturing starts before the request, because the server writes the line while it answers.
    // GoogleTest redirects the whole process's stderr, so output from the server's thread is
    // caught as well.
    testing::internal::CaptureStderr();
    auto reply = http_exchange(served.port(), get_request("/"));
    // Ends the capture before the first assertion can leave the test, so stderr is restored in any
    // case.
    const std::string lines = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 500);
    EXPECT_EQ(reply->body, "internal error");
    EXPECT_EQ(lines, "api escaped failure: secret detail\n") << "the cause goes to the log only";
}

// Each helper writes one line to stderr with its prefix, the place and the message, while the
// caller gets the bare text "internal error". For instance "query" with "disk I/O error" is logged
// as "api query: disk I/O error".
TEST(LanInternalErrors, WriteTheirLineAndHideTheCause) {
    testing::internal::CaptureStderr();
    http::Response api = api_internal_error("query", util::Error{"disk I/O error"});
    http::Response lock =
        api_db_lock_error(util::Error{"poisoned lock: another task failed inside"});
    std::string text = stream_internal_error("query movie", util::Error{"no such table"});
    // Writes no line of its own, which is why the six calls in this test leave five lines.
    http::Response caught = internal_error_response();
    // A wrapped failure writes its outermost message only.
    api_internal_error("query", util::with_context("read row", util::Error{"disk I/O error"}));
    stream_internal_error(
        "start", util::with_context("spawn ffmpeg", util::Error{"No such file or directory"}));
    std::string lines = testing::internal::GetCapturedStderr();
    EXPECT_EQ(lines, "api query: disk I/O error\n"
                     "api db lock: poisoned lock: another task failed inside\n"
                     "stream query movie: no such table\n"
                     "api query: read row\n"
                     "stream start: spawn ffmpeg\n");
    for (const auto* response : {&api, &lock, &caught}) {
        EXPECT_EQ(response->status, 500);
        // The body can hold other kinds than a string; std::get throws if it does, which fails the
        // test.
        EXPECT_EQ(std::get<std::string>(response->body), "internal error");
        EXPECT_EQ(*response->headers.find("Content-Type"), "text/plain; charset=utf-8");
    }
    // The stream helper returns plain text and not a response, so it is compared by itself.
    EXPECT_EQ(text, "internal error");
}

} // namespace
// The library lock held elsewhere (a refresh, another process on library.db) or a place on a
// hung mount stalls the routes that need them, never the io threads that serve everyone else.
TEST_F(LanRouterTest, PageIsServedWhileLibraryRoutesWaitForTheLock) {
    const std::string bearer = "Authorization: Bearer " + lan.control();
    // Declared outside the block so that the connections stay open after the lock is released,
    // when their replies are read.
    std::vector<test::RawConnection> waiting;
    {
        // Held until the end of this block. Closing the block is what lets the three requests go
        // on, so their replies can be read only after it.
        auto held = library::lock_db_mutex(*lan.state.db);
        ASSERT_TRUE(held);
        // The replies are not awaited here: reading one inside the block would wait for a lock
        // that this very thread holds.
        for (const char* target : {"/api/movies", "/api/movie/1", "/media/nothing.mp4"}) {
            waiting.emplace_back(lan.port());
            ASSERT_TRUE(waiting.back().send(test::get_request(target, {bearer})));
        }
        // The fixture's pool has a single thread, which a request waiting for the lock can occupy;
        // the page has to be answered without it.
        auto page = test::http_exchange(lan.port(), test::get_request("/"));
        ASSERT_TRUE(page) << "the page waits behind the library lock";
        EXPECT_EQ(page->status, 200);
    }
    // In the order of the targets above: the empty library lists no movies but answers 200, movie
    // 1 does not exist, and the media path lies outside every root.
    const unsigned expected[] = {200, 404, 403};
    for (std::size_t i = 0; i < waiting.size(); ++i) {
        auto reply = waiting[i].read_reply();
        ASSERT_TRUE(reply) << i;
        EXPECT_EQ(reply->status, expected[i]) << i;
    }
}

} // namespace movanith::server
