/*
 * Checks the HTTP layer from route patterns and the query, path and JSON extractors up to a server
 * that answers real loopback sockets. The parsers are tested with tables of cases; the other tests
 * start a ServedHandler around a small handler and speak raw HTTP to it through RawConnection or
 * bare sockets. Handlers report what they saw in the reply body or in a shared StreamProbe. Server
 * counters are polled with eventually(), because the server's threads move on independently of
 * what a client has read. Some tests touch state of the whole process, the descriptor limit or
 * stderr, so the order of their steps matters.
 */
#include "http/extract.hpp"
#include "http/http_fixture.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "support/gate.hpp"
#include "support/http_client.hpp"
#include "support/proc_stats.hpp"
#include "support/temp_dir.hpp"

#include <arpa/inet.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace movanith::http {
namespace {

using test::get_request;
using test::http_exchange;
using test::RawConnection;
using test::ServedHandler;
using namespace std::chrono_literals;

// Suspends the calling coroutine on its own executor instead of blocking the thread, so a waiting
// handler leaves even a single io thread free for other connections.
boost::asio::awaitable<void> sleep_ms(int ms) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    timer.expires_after(std::chrono::milliseconds(ms));
    co_await timer.async_wait(boost::asio::use_awaitable);
}

// Answers with the method, the path, the captures and the query, so that tests can see what the
// router handed on.
Handler echo(std::string name) {
    // The coroutine reaches `name` through the lambda object, which is not copied into its frame,
    // so the stored Handler has to outlive the replies it is producing.
    return [name](Request& request) -> boost::asio::awaitable<Response> {
        std::string text = name + " " + request.method_text + " " + request.path;
        // Captures are appended as they were stored, escapes included: route `one` with
        // /api/movie/7 gives "one GET /api/movie/7 id=7".
        for (const auto& [key, value] : request.params) {
            text += " " + key + "=" + value;
        }
        co_return text_response(200, text);
    };
}

// --- route patterns ------------------------------------------------------------------------

TEST(RoutePattern, MatchesSegmentsCapturesAndRest) {
    struct Case {
        std::string pattern;
        std::string path;
        bool matches;
        std::vector<std::pair<std::string, std::string>> captures;
    };
    // Captures are expected raw and non-empty. `{id}` takes 42 or a%2Fb but nothing that contains
    // a slash, while `{*path}` takes the whole remainder: /media//home/x.mkv leaves /home/x.mkv,
    // with its leading slash. A trailing slash makes a different path, and so does a missing
    // leading one.
    std::vector<Case> cases = {
        {"/api/movies", "/api/movies", true, {}},
        {"/api/movies", "/api/movies/", false, {}},
        {"/api/movies", "/api/Movies", false, {}},
        {"/api/movies", "/api/movie%73", false, {}}, // raw match: escapes are not decoded
        {"/api/movie/{id}", "/api/movie/42", true, {{"id", "42"}}},
        {"/api/movie/{id}", "/api/movie/", false, {}},
        {"/api/movie/{id}", "/api/movie/4/2", false, {}},
        {"/api/movie/{id}", "/api/movie/a%2Fb", true, {{"id", "a%2Fb"}}},
        {"/media/{*path}", "/media/a/b/c.mkv", true, {{"path", "a/b/c.mkv"}}},
        {"/media/{*path}", "/media//home/x.mkv", true, {{"path", "/home/x.mkv"}}},
        {"/media/{*path}", "/media/", false, {}},
        {"/media/{*path}", "/media", false, {}},
        {"/media/{*path}", "/media/dir/", true, {{"path", "dir/"}}},
        {"/stream/{session}/{*file}",
         "/stream/s1/master.m3u8",
         true,
         {{"session", "s1"}, {"file", "master.m3u8"}}},
        {"/stream/{session}/{*file}", "/stream/s1/", false, {}},
        {"/", "/", true, {}},
        {"/", "//", false, {}},
        {"/api/sse", "", false, {}},
        {"/api/sse", "api/sse", false, {}},
    };
    for (const auto& c : cases) {
        auto pattern = parse_route_pattern(c.pattern);
        // An assertion rather than an expectation, because the pattern is dereferenced right after
        // it.
        ASSERT_TRUE(pattern) << c.pattern;
        auto captures = match_route(*pattern, c.path);
        EXPECT_EQ(captures.has_value(), c.matches) << c.pattern << " " << c.path;
        // A path that matched against expectation has been reported by the line above; such a case
        // lists no captures to compare.
        if (captures && c.matches) {
            EXPECT_EQ(*captures, c.captures) << c.pattern << " " << c.path;
        }
    }
}

// Refused are an empty pattern, one without a leading slash, captures without a name, a capture
// that shares its segment with other text, a rest capture that is not last, and names that contain
// a brace or a star.
TEST(RoutePattern, RefusesMalformedPatterns) {
    for (std::string_view bad : {"", "api", "/a/{}", "/a/{*}", "/a/x{id}", "/a/{id}x",
                                 "/a/{*rest}/b", "/a/{i}d}", "/a/{*r*}"}) {
        EXPECT_FALSE(parse_route_pattern(bad)) << bad;
    }
}

// --- the router over a real socket ---------------------------------------------------------

class RouterTest : public ::testing::Test {
protected:
    static Handler make_router() {
        Router router;
        router.get("/api/movies", echo("list"));
        router.get("/api/movie/{id}", echo("one"));
        // Registered after the `{id}` route, which would match this path too; the dispatch test
        // expects the literal route to win all the same.
        router.get("/api/movie/latest", echo("latest"));
        router.post("/api/progress", echo("progress"));
        router.get("/media/{*path}", echo("media"));
        // Both methods have to end up under the same path, since PUT /both must be refused with an
        // Allow list that names GET, HEAD and POST together.
        router.get("/both", echo("both-get")).post("/both", echo("both-post"));
        router.fallback(echo("fallback"));
        // build() is called on an rvalue, so the router may give up its routes to the handler;
        // nothing uses it afterwards.
        return std::move(router).build();
    }
    // GoogleTest constructs a new fixture object for each test, so every test gets its own server,
    // port and connections.
    ServedHandler served{make_router()};
};

TEST_F(RouterTest, DispatchesByPathAndMethod) {
    // An empty `allow` stands for a reply without an Allow header, which the comparison below maps
    // to an empty string.
    struct Case {
        std::string method;
        std::string target;
        unsigned status;
        std::string body;
        std::string allow;
    };
    // A known path with the wrong method gives 405, an empty body and an Allow list in which GET
    // brings HEAD along. An unknown path goes to the fallback whatever its method, even BREW. The
    // query is cut off before matching, and a target in absolute form is reduced to its path, so
    // the last case still yields id=3. Escapes survive both in the path and in the capture.
    std::vector<Case> cases = {
        {"GET", "/api/movies", 200, "list GET /api/movies", ""},
        {"GET", "/api/movies?limit=2", 200, "list GET /api/movies", ""},
        {"GET", "/api/movie/7", 200, "one GET /api/movie/7 id=7", ""},
        {"GET", "/api/movie/latest", 200, "latest GET /api/movie/latest", ""},
        {"POST", "/api/progress", 200, "progress POST /api/progress", ""},
        {"GET", "/api/progress", 405, "", "POST"},
        {"DELETE", "/api/movies", 405, "", "GET,HEAD"},
        {"OPTIONS", "/api/movies", 405, "", "GET,HEAD"},
        {"PUT", "/both", 405, "", "GET,HEAD,POST"},
        {"POST", "/both", 200, "both-post POST /both", ""},
        {"GET", "/media/a%20b/c.mkv", 200, "media GET /media/a%20b/c.mkv path=a%20b/c.mkv", ""},
        {"GET", "/media/", 200, "fallback GET /media/", ""},
        {"GET", "/api/unknown", 200, "fallback GET /api/unknown", ""},
        {"POST", "/api/movies/", 200, "fallback POST /api/movies/", ""},
        {"BREW", "/", 200, "fallback BREW /", ""},
        {"GET", "http://127.0.0.1/api/movie/3?x=1", 200, "one GET /api/movie/3 id=3", ""},
    };
    for (const auto& c : cases) {
        auto reply = http_exchange(served.port(), get_request(c.target, {}, c.method));
        ASSERT_TRUE(reply) << c.method << " " << c.target;
        EXPECT_EQ(reply->status, c.status) << c.method << " " << c.target;
        EXPECT_EQ(reply->body, c.body) << c.method << " " << c.target;
        const std::string* allow = reply->header("Allow");
        EXPECT_EQ(allow ? *allow : "", c.allow) << c.method << " " << c.target;
    }
}

// HEAD runs the GET route, but the handler still sees the method text HEAD. The announced length
// is therefore that of "one HEAD /api/movie/7 id=7", 26 bytes, one more than the GET text would
// have.
TEST_F(RouterTest, HeadAnswersLikeGetWithoutBody) {
    RawConnection connection(served.port());
    ASSERT_TRUE(connection.send(get_request("/api/movie/7", {}, "HEAD")));
    // The `true` marks a reply to HEAD, whose Content-Length announces a body that is not sent.
    auto head = connection.read_reply(5s, true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(*head->header("Content-Length"),
              std::to_string(std::string("one HEAD /api/movie/7 id=7").size()));
    // Nothing follows the head: the next reply on the same connection starts right away.
    ASSERT_TRUE(connection.send(get_request("/api/movies")));
    auto next = connection.read_reply();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, "list GET /api/movies");
}

// --- extractors ----------------------------------------------------------------------------

Request request_with(std::optional<std::string> query) {
    Request request;
    request.query = std::move(query);
    return request;
}

TEST(QueryFields, ReadsDeclaredKeysStrictly) {
    struct Case {
        std::optional<std::string> query;
        std::string key;
        std::optional<std::string> text; // expected value, or nothing
        std::string reason;              // expected refusal reason, empty when accepted
    };
    // A missing key yields no value, while a key without a value yields an empty string. Keys are
    // decoded before they are compared, so se%61rch is search. In values `+` becomes a blank, %2B
    // becomes a plus, and the malformed %zz stays as it is. Repeats and bytes that are not UTF-8
    // count only against the key that is asked for.
    std::vector<Case> cases = {
        {std::nullopt, "search", std::nullopt, ""},
        {"", "search", std::nullopt, ""},
        {"search=", "search", "", ""},
        {"search", "search", "", ""},
        {"search=two+words", "search", "two words", ""},
        {"search=%25", "search", "%", ""},
        {"search=a%2Bb", "search", "a+b", ""},
        {"se%61rch=x", "search", "x", ""},
        {"other=1&other=2&search=x", "search", "x", ""}, // unknown keys may repeat
        {"search=a&search=b", "search", std::nullopt, "duplicate field `search`"},
        {"search=%FF", "search", std::nullopt, "invalid UTF-8 in query string"},
        {"other=%FF&%FE=1&search=x", "search", "x", ""}, // unknown keys are ignored, UTF-8 or not
        {"search=%zz", "search", "%zz", ""},
    };
    for (const auto& c : cases) {
        // An absent query is parsed as an empty one, so both take the same way from here on.
        auto fields = QueryFields::parse(c.query.value_or(""));
        // The refusal may come from parse() or from text(); the test accepts either place as long
        // as the reason is the expected one.
        if (!fields) {
            EXPECT_EQ(fields.error(), c.reason) << c.query.value_or("-");
            continue;
        }
        auto value = fields->text(c.key);
        if (!c.reason.empty()) {
            ASSERT_FALSE(value) << c.query.value_or("-");
            EXPECT_EQ(value.error(), c.reason);
        } else {
            ASSERT_TRUE(value) << c.query.value_or("-");
            // Both sides are optionals, so a missing key and an empty value are told apart.
            EXPECT_EQ(*value, c.text) << c.query.value_or("-");
        }
    }
}

TEST(QueryFields, ReadsIntegersWithTheParserReasons) {
    struct Case {
        std::string query;
        std::optional<std::int64_t> value;
        std::string reason;
    };
    // The value is decoded first and parsed second: %2B5 becomes +5, whose sign is accepted, while
    // a bare `+` becomes a blank, which is no digit. Blanks are not trimmed and exponents are not
    // read. The long row of nines is refused because it lies beyond 9223372036854775807, the
    // largest signed 64-bit value.
    std::vector<Case> cases = {
        {"limit=5", 5, ""},
        {"limit=%2B5", 5, ""},
        {"limit=+5", std::nullopt, "invalid digit found in string"}, // "+" is a blank here
        {"limit=-5", -5, ""},
        {"offset=5", std::nullopt, ""},
        {"limit=", std::nullopt, "cannot parse integer from empty string"},
        {"limit=5x", std::nullopt, "invalid digit found in string"},
        {"limit=%205", std::nullopt, "invalid digit found in string"},
        {"limit=1e3", std::nullopt, "invalid digit found in string"},
        {"limit=99999999999999999999", std::nullopt, "number too large to fit in target type"},
        {"limit=1&limit=2", std::nullopt, "duplicate field `limit`"},
    };
    for (const auto& c : cases) {
        auto fields = QueryFields::parse(c.query);
        ASSERT_TRUE(fields);
        auto value = fields->i64("limit");
        if (c.reason.empty()) {
            // offset=5 also arrives here, with an empty optional: a key that is not in the query
            // is no error.
            ASSERT_TRUE(value) << c.query;
            EXPECT_EQ(*value, c.value) << c.query;
        } else {
            ASSERT_FALSE(value) << c.query;
            EXPECT_EQ(value.error(), c.reason) << c.query;
        }
    }
    // QueryFields reports only the bare reason. read_query puts the fixed prefix in front of it
    // and turns it into a 400 reply.
    auto request = request_with("limit=1&limit=2");
    auto read = read_query(request, [](const QueryFields& q) { return q.i64("limit"); });
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().status, 400);
    EXPECT_EQ(std::get<std::string>(read.error().body),
              "Failed to deserialize query string: duplicate field `limit`");
}

TEST(PathParams, DecodeAndParse) {
    Request request;
    // The params are raw, as the router leaves them. a%20b%2Fc decodes to "a b/c", so an encoded
    // slash becomes a real one only after routing. %C3%28 decodes to the bytes C3 28, which are
    // not UTF-8: C3 opens a two-byte sequence that 28 cannot continue.
    request.params = {{"id", "12"}, {"bad", "1x"}, {"name", "a%20b%2Fc"}, {"raw", "%C3%28"}};
    EXPECT_EQ(*path_i64(request, "id"), 12);
    EXPECT_EQ(*path_text(request, "name"), "a b/c");
    auto bad = path_i64(request, "bad");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().status, 400);
    EXPECT_EQ(std::get<std::string>(bad.error().body),
              "Invalid URL: Cannot parse `bad` with value `1x` to a `i64`");
    auto raw = path_text(request, "raw");
    ASSERT_FALSE(raw);
    EXPECT_EQ(raw.error().status, 400);
    // Only the prefix is pinned here; the wording behind it is left open.
    EXPECT_TRUE(std::get<std::string>(raw.error().body).starts_with("Invalid URL: "));
}

// The content type is judged first (415), then the state of the body (413 or 400), then the JSON
// syntax (400); a well-formed document that repeats a member name gets 422. The text/plain case
// with a body that is too large fixes the first step: it must give 415, not 413.
TEST(JsonBody, RefusesInTheFixedOrder) {
    struct Case {
        std::optional<std::string> content_type;
        std::string body;
        BodyState state;
        unsigned status; // 0: accepted
        std::string opening;
    };
    const std::string json_type = "application/json";
    // The media type is compared without regard to case or parameters, and a +json suffix counts
    // as JSON. The suffix needs something in front of it, though: application/+json is refused,
    // and so is application/jsonx, which merely starts with the right name.
    std::vector<Case> cases = {
        {json_type, R"({"a":1})", BodyState::Complete, 0, ""},
        {"application/json; charset=utf-8", "[1]", BodyState::Complete, 0, ""},
        {"Application/JSON", "1", BodyState::Complete, 0, ""},
        {"application/vnd.movanith+json", "{}", BodyState::Complete, 0, ""},
        {std::nullopt, "{}", BodyState::Complete, 415,
         "Expected request with `Content-Type: application/json`"},
        {"text/plain", "{}", BodyState::Complete, 415,
         "Expected request with `Content-Type: application/json`"},
        {"application/jsonx", "{}", BodyState::Complete, 415, "Expected request"},
        {"application/+json", "{}", BodyState::Complete, 415, "Expected request"},
        {"text/plain", "", BodyState::TooLarge, 415, "Expected request"}, // type checked first
        {json_type, "", BodyState::TooLarge, 413,
         "Failed to buffer the request body: length limit exceeded"},
        {json_type, "", BodyState::Unreadable, 400, "Failed to buffer the request body: "},
        {json_type, "{", BodyState::Complete, 400, "Failed to parse the request body as JSON: "},
        {json_type, "", BodyState::Complete, 400, "Failed to parse the request body as JSON: "},
        {json_type, "{} x", BodyState::Complete, 400, "Failed to parse the request body as JSON"},
        {json_type, R"({"a":1,"a":2})", BodyState::Complete, 422,
         "Failed to deserialize the JSON body into the target type: duplicate field `a`"},
    };
    for (const auto& c : cases) {
        Request request;
        if (c.content_type) {
            request.headers.add("Content-Type", *c.content_type);
        }
        request.body = c.body;
        request.body_state = c.state;
        // Set for every case, although it concerns only the Unreadable one, whose expected opening
        // stops just before the detail.
        request.body_error = "broken chunk";
        auto json = json_body(request);
        if (c.status == 0) {
            EXPECT_TRUE(json) << c.content_type.value_or("-") << " " << c.body;
            continue;
        }
        ASSERT_FALSE(json) << c.content_type.value_or("-") << " " << c.body;
        EXPECT_EQ(json.error().status, c.status) << c.content_type.value_or("-") << " " << c.body;
        EXPECT_TRUE(std::get<std::string>(json.error().body).starts_with(c.opening))
            << std::get<std::string>(json.error().body);
        // Each refusal is already a complete plain-text reply, so a handler can return the error
        // as it stands, which body_echo() does.
        EXPECT_EQ(*json.error().headers.find("Content-Type"), "text/plain; charset=utf-8");
    }
}

TEST(JsonBody, ShapeErrorsAre422) {
    Request request;
    request.headers.add("Content-Type", "application/json");
    request.body = R"({"positionSecs":"x"})";
    // The body is valid JSON, so the refusal comes from the callback. read_json puts its fixed
    // prefix in front of the callback's reason and answers 422, not the 400 of a syntax error; the
    // reason itself starts with the member that did not fit.
    auto read =
        read_json(request, [](const util::Json& json) -> std::expected<double, std::string> {
            auto members = util::JsonMembers::of(json, "struct ProgressBody", 3);
            if (!members) {
                return std::unexpected(members.error());
            }
            return members->required<double>(2, "positionSecs");
        });
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().status, 422);
    EXPECT_TRUE(std::get<std::string>(read.error().body)
                    .starts_with("Failed to deserialize the JSON body into the target type: "
                                 "positionSecs: "));
}

// --- the server loop -----------------------------------------------------------------------

// Echoes the body and its state, so that body reading can be checked over the socket.
Handler body_echo() {
    return [](Request& request) -> boost::asio::awaitable<Response> {
        // Has to finish before json_body(), which judges both the body and its state. A refused
        // body becomes the reply itself, and an accepted one is answered with its size in bytes.
        co_await read_body(request);
        auto json = json_body(request);
        if (!json) {
            co_return std::move(json.error());
        }
        co_return text_response(200, "size " + std::to_string(request.body.size()));
    };
}

ServerOptions short_timeouts() {
    // Shortens only the limits on header, idle and body time; the write deadlines and the
    // connection cap keep their defaults.
    ServerOptions options;
    options.header_timeout = 300ms;
    options.idle_timeout = 300ms;
    options.body_timeout = 300ms;
    return options;
}

TEST(ServerLoop, KeepsConnectionsAliveAndAnswersPipelinedRequestsInOrder) {
    ServedHandler served(echo("e"));
    RawConnection connection(served.port());
    // All three requests leave in one send before anything is read, so bytes that arrive behind
    // the first request have to be kept for the next ones, and the replies have to come in the
    // order of the requests.
    ASSERT_TRUE(connection.send(get_request("/one") + get_request("/two") + get_request("/three")));
    for (std::string name : {"/one", "/two", "/three"}) {
        auto reply = connection.read_reply();
        ASSERT_TRUE(reply) << name;
        EXPECT_EQ(reply->body, "e GET " + name);
        EXPECT_EQ(reply->header_count("Date"), 1u);
        EXPECT_EQ(*reply->header("Content-Type"), "text/plain; charset=utf-8");
    }
    // HTTP/1.0 without keep-alive: the server closes after the reply.
    ASSERT_TRUE(connection.send("GET /ten HTTP/1.0\r\nHost: x\r\n\r\n"));
    auto reply = connection.read_reply();
    ASSERT_TRUE(reply);
    // The status line carries the version of the request, not HTTP/1.1.
    EXPECT_TRUE(reply->head.starts_with("HTTP/1.0 200 OK\r\n"));
    EXPECT_TRUE(connection.wait_closed(10s));
}

TEST(ServerLoop, BadRequestsGetTheirStatusAndOthersAreUndisturbed) {
    ServerOptions options = short_timeouts();
    options.idle_timeout = 10s; // the bystander waits between its requests
    // The X-Big value of 5000 bytes exceeds this on its own and leads to the 431; the heads of the
    // other cases stay far below it.
    options.max_header_bytes = 4096;
    ServedHandler served(body_echo(), options);

    RawConnection bystander(served.port()); // a kept-alive client in the middle of it all
    ASSERT_TRUE(bystander.send("POST /x HTTP/1.1\r\nHost: a\r\nContent-Type: application/json\r\n"
                               "Content-Length: 2\r\n\r\n{}"));
    ASSERT_TRUE(bystander.read_reply());

    struct Case {
        std::string name;
        std::string bytes;
        unsigned status;
    };
    // Each case expects a reply and then a closed connection. The 3 MiB body is refused for its
    // Content-Length, long before that much has been sent. The unfinished header waits out
    // header_timeout and gets 408. The unfinished body promises 10 bytes, sends one, waits out
    // body_timeout and gets 400, the status json_body gives a body that could not be read.
    std::vector<Case> cases = {
        {"oversized header",
         "GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(5000, 'x') + "\r\n\r\n", 431},
        {"garbage", "\x16\x03\x01\x02\x00 hello\r\n\r\n", 400},
        {"bad version", "GET / HTTP/9.9\r\nHost: a\r\n\r\n", 400},
        {"bad header line", "GET / HTTP/1.1\r\nHost a\r\n\r\n", 400},
        {"authority form", "CONNECT a:443 HTTP/1.1\r\nHost: a\r\n\r\n", 400},
        {"body over 2 MiB by length",
         "POST /x HTTP/1.1\r\nHost: a\r\nContent-Type: application/json\r\nContent-Length: " +
             std::to_string(3 * 1024 * 1024) + "\r\n\r\n{\"a\":",
         413},
        {"header never finished", "GET / HTTP/1.1\r\nHost: a\r\n", 408},
        {"body never finished",
         "POST /x HTTP/1.1\r\nHost: a\r\nContent-Type: application/json\r\nContent-Length: 10\r\n"
         "\r\n{",
         400},
        // A body whose end cannot be found is refused, not taken for the next request.
        {"last coding not chunked",
         "POST /x HTTP/1.1\r\nHost: a\r\nContent-Type: application/json\r\n"
         "Transfer-Encoding: xchunked\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: a\r\n\r\n",
         400},
        {"chunked then another coding",
         "POST /x HTTP/1.1\r\nHost: a\r\nContent-Type: application/json\r\n"
         "Transfer-Encoding: chunked, identity\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: a\r\n\r\n",
         400},
        {"codings over two fields, the last not chunked",
         "POST /x HTTP/1.1\r\nHost: a\r\nContent-Type: application/json\r\n"
         "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n"
         "GET /smuggled HTTP/1.1\r\nHost: a\r\n\r\n",
         400},
        {"two Host fields", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
        {"broken chunking",
         "POST /x HTTP/1.1\r\nHost: a\r\nContent-Type: application/json\r\n"
         "Transfer-Encoding: chunked\r\n\r\nzz\r\n",
         400},
    };
    for (const auto& c : cases) {
        // A connection of its own for each case, as the server is expected to close it at the end.
        RawConnection connection(served.port());
        ASSERT_TRUE(connection.send(c.bytes)) << c.name;
        // Ten seconds leave ample room for the 300 ms time-outs that two of the cases have to run
        // into.
        auto reply = connection.read_reply(10s);
        ASSERT_TRUE(reply) << c.name;
        EXPECT_EQ(reply->status, c.status) << c.name;
        EXPECT_TRUE(connection.wait_closed(10s)) << c.name;
    }

    // Uses the connection that has been open since before the first bad request, so a server that
    // dropped or mixed up its clients on the way would fail here. "size 4" counts the bytes of
    // [12].
    ASSERT_TRUE(bystander.send("POST /x HTTP/1.1\r\nHost: a\r\nContent-Type: application/json\r\n"
                               "Content-Length: 4\r\n\r\n[12]"));
    auto reply = bystander.read_reply();
    ASSERT_TRUE(reply) << "the kept-alive client is served after all of it";
    EXPECT_EQ(reply->body, "size 4");
}

TEST(ServerLoop, ReadsBodiesUpToTheLimitAndRefusesLongerOnes) {
    ServedHandler served(body_echo());
    // One digit followed by blanks: JSON allows white space after a value, so the full 2 MiB,
    // 2097152 bytes, form one valid document, and size is the only thing left to refuse.
    std::string exact(2 * 1024 * 1024, ' ');
    exact.front() = '1';
    std::string head = "POST /x HTTP/1.1\r\nHost: a\r\nContent-Type: application/json\r\n";

    auto at_limit =
        http_exchange(served.port(), head + "Content-Length: " + std::to_string(exact.size()) +
                                         "\r\n\r\n" + exact);
    ASSERT_TRUE(at_limit);
    EXPECT_EQ(at_limit->body, "size 2097152");

    // One byte more, sent whole before reading: the reply still arrives.
    auto over =
        http_exchange(served.port(), head + "Content-Length: " + std::to_string(exact.size() + 1) +
                                         "\r\n\r\n" + exact + " ");
    // The client has written everything before it reads. A socket that is closed with unread input
    // can send a reset, which may destroy a reply still on its way, so the reply arriving at all
    // is part of the check.
    ASSERT_TRUE(over);
    EXPECT_EQ(over->status, 413);
    EXPECT_EQ(over->body, "Failed to buffer the request body: length limit exceeded");

    // Chunked, without a length: refused once the chunks pass the limit.
    std::string chunked = head + "Transfer-Encoding: chunked\r\n\r\n";
    std::string piece(1024 * 1024, ' ');
    for (int i = 0; i < 3; ++i) {
        // Chunk sizes are hexadecimal: 100000 is 1048576, the length of `piece`. Three chunks make
        // 3 MiB, one more than the limit, and no Content-Length announces it beforehand.
        chunked += "100000\r\n" + piece + "\r\n";
    }
    chunked += "0\r\n\r\n";
    auto chunked_over = http_exchange(served.port(), chunked);
    ASSERT_TRUE(chunked_over);
    EXPECT_EQ(chunked_over->status, 413);

    // Expect: 100-continue gets its interim answer before the body is sent.
    RawConnection connection(served.port());
    // Only the head goes out. The client holds its body back until the interim answer comes, so a
    // server that waited for the body first would leave both sides waiting.
    ASSERT_TRUE(connection.send(head + "Content-Length: 2\r\nExpect: 100-continue\r\n\r\n"));
    // Reads a head alone, because a 100 has no body and the final reply follows later on the same
    // connection.
    auto interim = connection.read_head();
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->status, 100);
    ASSERT_TRUE(connection.send("{}"));
    auto final_reply = connection.read_reply();
    ASSERT_TRUE(final_reply);
    EXPECT_EQ(final_reply->body, "size 2");
}

TEST(ServerLoop, HalfClosedClientStillGetsItsReply) {
    ServedHandler served(echo("e"));
    RawConnection connection(served.port());
    ASSERT_TRUE(connection.send(get_request("/half")));
    // Ends only the sending direction. The server reads an end of input but can still write, so
    // for an ordinary request that end must not be taken for a client that has left. For a stream
    // it is, as a later test shows.
    connection.shutdown_write();
    auto reply = connection.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "e GET /half");
    EXPECT_TRUE(connection.wait_closed(10s));
}

TEST(ServerLoop, IdleAndSilentConnectionsAreClosedQuietly) {
    ServedHandler served(echo("e"), short_timeouts());
    // Never sends a byte, whereas `kept` has had one reply and goes idle after it; both ways of
    // holding a connection without a request have to time out.
    RawConnection silent(served.port());
    RawConnection kept(served.port());
    ASSERT_TRUE(kept.send(get_request("/a")));
    ASSERT_TRUE(kept.read_reply());
    EXPECT_TRUE(silent.wait_closed(10s));
    EXPECT_TRUE(kept.wait_closed(10s));
    // The client can see the close before the server has taken the connection off its count, so
    // the count is polled.
    EXPECT_TRUE(test::eventually([&] { return served.server().open_connections() == 0; }));
}

TEST(ServerLoop, SlowClientDoesNotHoldUpOthers) {
    ServedHandler served(echo("e"), {}, 1); // one thread: any blocking would show
    RawConnection slow(served.port());
    // The header stays unfinished while the five fast exchanges pass. Each of them adds one X, so
    // the line completed after the loop is named XXXXX-Trickle and the request becomes valid only
    // at the end.
    ASSERT_TRUE(slow.send("GET /slow HTTP/1.1\r\n"));
    for (int i = 0; i < 5; ++i) {
        auto reply = http_exchange(served.port(), get_request("/fast"));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->body, "e GET /fast");
        ASSERT_TRUE(slow.send("X"));
    }
    ASSERT_TRUE(slow.send("-Trickle: 1\r\nHost: a\r\n\r\n"));
    auto reply = slow.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "e GET /slow");
}

TEST(ServerLoop, RefusesHeaderValuesThatWouldSplitTheReply) {
    ServedHandler served([](Request&) -> boost::asio::awaitable<Response> {
        Response response = text_response(200, "x");
        // The CR LF would end the X-Name line and let the rest pass as a header field of its own.
        // It has to be noticed before anything is sent, because the status becomes 500 instead of
        // the handler's 200.
        response.headers.add("X-Name", "a\r\nSet-Cookie: evil=1");
        co_return response;
    });
    auto reply = http_exchange(served.port(), get_request("/"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 500);
    EXPECT_EQ(reply->header("Set-Cookie"), nullptr);
}

TEST(ServerLoop, AnExceptionInAHandlerAnswers500AndWritesItsLine) {
    ServedHandler served([](Request&) -> boost::asio::awaitable<Response> {
        throw std::runtime_error("boom\nat line two");
        // Never reached, yet needed: it makes the lambda a coroutine. Without it the exception
        // would leave the plain call that creates the awaitable, not the awaited body.
        co_return empty_response(200);
    });
    testing::internal::CaptureStderr();
    auto reply = http_exchange(served.port(), get_request("/"));
    // The capture ends as soon as the reply has arrived, so the server has to write its line
    // before it sends the 500.
    const std::string lines = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 500);
    EXPECT_EQ(reply->body, "internal error");
    // The line break inside the message is written as \x0A, so that one exception stays one line
    // of output. The client gets only the general text, not the message.
    EXPECT_EQ(lines, "http handler: boom\\x0Aat line two\n");
}

// --- file bodies ---------------------------------------------------------------------------

TEST(FileBody, SendsTheWindowOfTheDescriptor) {
    std::string path = ::testing::TempDir() + "/movanith-file-body.bin";
    std::string contents;
    for (int i = 0; i < 300000; ++i) {
        // The letters repeat every 26 bytes, so a window that is off by a few bytes shows in the
        // comparison. The part at 70000 starts with `i`, since 70000 = 26 * 2692 + 8.
        contents.push_back(static_cast<char>('a' + i % 26));
    }
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is opened for reading below.
    std::ofstream(path, std::ios::binary) << contents;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // All replies of this test share one descriptor, so each of them has to start from the offset
    // in its FileRange and not from a position that an earlier reply left behind.
    auto file = std::make_shared<const platform::UniqueFd>(fd);
    ServedHandler served([file](Request& request) -> boost::asio::awaitable<Response> {
        Response response;
        response.status = request.path == "/part" ? 206 : 200;
        std::uint64_t offset = request.path == "/part" ? 70000 : 0;
        // 150001 bytes from 70000 end at 220001, well inside the 300000 of the file, so neither
        // edge of the window coincides with an edge of the file.
        std::uint64_t length = request.path == "/part" ? 150001 : 300000;
        response.body = FileRange{file, offset, length};
        co_return response;
    });
    RawConnection connection(served.port());
    ASSERT_TRUE(connection.send(get_request("/whole")));
    auto whole = connection.read_reply();
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->body, contents);
    ASSERT_TRUE(connection.send(get_request("/part")));
    auto part = connection.read_reply();
    ASSERT_TRUE(part);
    EXPECT_EQ(part->status, 206);
    EXPECT_EQ(part->body, contents.substr(70000, 150001));
    ASSERT_TRUE(connection.send(get_request("/part", {}, "HEAD")));
    auto head = connection.read_reply(5s, true);
    ASSERT_TRUE(head);
    EXPECT_EQ(*head->header("Content-Length"), "150001");
    // File bytes wrongly sent after the HEAD reply would be read as the beginning of this one.
    ASSERT_TRUE(connection.send(get_request("/whole")));
    EXPECT_EQ(connection.read_reply()->body, contents) << "the connection stays usable";
    ::unlink(path.c_str());
}

// --- streams and shutdown ------------------------------------------------------------------

struct StreamProbe {
    // Atomic, since the stream bodies count on the server's threads while the test thread reads.
    std::atomic<int> started{0};
    std::atomic<int> finished{0};
};

// Counts one run of a stream body, from its start until its frame is gone.
struct ProbeRun {
    explicit ProbeRun(StreamProbe& probe) : probe(probe) { ++probe.started; }
    ~ProbeRun() { ++probe.finished; }
    // A copy would count the same run as finished a second time when it is destroyed.
    ProbeRun(const ProbeRun&) = delete;
    ProbeRun& operator=(const ProbeRun&) = delete;
    // Stays valid during a run because the closure of the stream body shares ownership of the
    // probe.
    StreamProbe& probe;
};

// A stream that writes "tick N\n" every 20 ms until cancelled.
Handler ticking_stream(std::shared_ptr<StreamProbe> probe) {
    return [probe](Request& request) -> boost::asio::awaitable<Response> {
        // The ordinary request of the tests that use this handler: it keeps its connection busy
        // for 400 ms, long enough to be observed from outside, and then leaves it open for the
        // next request. Any other path gets the stream.
        if (request.path == "/slow") {
            co_await sleep_ms(400);
            co_return text_response(200, "slow done");
        }
        Response response;
        response.headers.add("Content-Type", "text/event-stream");
        response.body = StreamingBody{[probe](StreamSink& sink) -> boost::asio::awaitable<void> {
            // Lives in the coroutine frame, so the end is counted however the body ends: by a
            // return, by an exception or by the destruction of a suspended frame.
            ProbeRun run(*probe);
            for (int i = 0;; ++i) {
                std::string tick = "tick " + std::to_string(i) + "\n";
                // A false result is the sign that the stream is over; returning is how the body
                // ends itself.
                if (!co_await sink.write(tick)) {
                    co_return;
                }
                boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
                timer.expires_after(20ms);
                // as_tuple hands a cancelled wait back as an error code instead of throwing, so
                // cancellation ends the loop with a plain return.
                auto [ec] =
                    co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
                if (ec) {
                    co_return;
                }
            }
        }};
        co_return response;
    };
}

TEST(Streams, AreChunkedAndEndWhenTheClientLeaves) {
    auto probe = std::make_shared<StreamProbe>();
    ServedHandler served(ticking_stream(probe), short_timeouts());
    RawConnection connection(served.port());
    ASSERT_TRUE(connection.send(get_request("/events")));
    auto head = connection.read_head();
    ASSERT_TRUE(head);
    EXPECT_EQ(*head->header("Transfer-Encoding"), "chunked");
    // The chunks mark the end of the body themselves, and its length is not known when the head
    // goes out.
    EXPECT_EQ(head->header("Content-Length"), nullptr);
    EXPECT_EQ(*connection.read_chunk(), "tick 0\n");
    EXPECT_EQ(*connection.read_chunk(), "tick 1\n");
    // Longer than the idle time-out: a stream is exempt.
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(connection.read_chunk());
    connection.close();
    // The count rises only when the frame of the stream body is gone, so this shows that the
    // producer has ended and not merely that its connection was dropped.
    EXPECT_TRUE(test::eventually([&] { return probe->finished.load() == 1; }));
    EXPECT_TRUE(test::eventually([&] { return served.server().open_connections() == 0; }));
}

TEST(Streams, Http10StreamIsDelimitedByClose) {
    auto probe = std::make_shared<StreamProbe>();
    ServedHandler served(ticking_stream(probe));
    RawConnection connection(served.port());
    ASSERT_TRUE(connection.send("GET /events HTTP/1.0\r\nHost: a\r\n\r\n"));
    auto head = connection.read_head();
    ASSERT_TRUE(head);
    // HTTP/1.0 knows no chunked coding, so only the close of the connection can mark the end of a
    // stream.
    EXPECT_EQ(head->header("Transfer-Encoding"), nullptr);
    // Two ticks arrive as raw bytes, with no chunk framing, however slowly they come.
    std::string raw;
    EXPECT_TRUE(test::eventually(
        [&] {
            // TCP keeps no message boundaries, so the bytes are gathered over several reads until
            // 14 are there, 7 for each tick. More may have come by then, which is why only the
            // beginning is compared.
            raw += connection.read_raw(10ms);
            return raw.size() >= std::string_view("tick 0\ntick 1\n").size();
        },
        20s));
    EXPECT_TRUE(raw.starts_with("tick 0\ntick 1\n")) << raw;
}

// A stream that writes "ready\n" once and then waits an hour for nothing.
Handler quiet_stream(std::shared_ptr<StreamProbe> probe) {
    return [probe](Request&) -> boost::asio::awaitable<Response> {
        Response response;
        response.body = StreamingBody{[probe](StreamSink& sink) -> boost::asio::awaitable<void> {
            ProbeRun run(*probe);
            if (!co_await sink.write("ready\n")) {
                co_return;
            }
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
            timer.expires_after(std::chrono::hours(1));
            // Nothing is written after "ready\n", so no failing write can reveal that the client
            // has left. Before the hour is up the body can end only if the server notices the
            // close and cancels this wait. The error code is dropped, because the body ends here
            // either way.
            co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        }};
        co_return response;
    };
}

TEST(Streams, BytesFromTheClientAreDroppedAndItsCloseEndsAWaitingStream) {
    auto ticking = std::make_shared<StreamProbe>();
    ServedHandler ticks(ticking_stream(ticking));
    RawConnection talker(ticks.port());
    ASSERT_TRUE(talker.send(get_request("/events")));
    ASSERT_TRUE(talker.read_head());
    ASSERT_TRUE(talker.read_chunk());
    // A complete second request and some loose text: neither may end the stream, nor may an answer
    // to them appear between its chunks.
    ASSERT_TRUE(talker.send(get_request("/more") + "and some bytes that are no request\r\n"));
    for (int i = 0; i < 3; ++i) {
        auto chunk = talker.read_chunk();
        ASSERT_TRUE(chunk && chunk->starts_with("tick ")) << "the stream goes on";
    }
    EXPECT_EQ(ticking->finished.load(), 0);

    // Half-closed or closed, the client is gone: a stream waiting for its next event ends without
    // writing again, and the server closes the connection.
    for (bool half : {true, false}) {
        auto quiet = std::make_shared<StreamProbe>();
        ServedHandler served(quiet_stream(quiet));
        RawConnection connection(served.port());
        ASSERT_TRUE(connection.send(get_request("/events")));
        ASSERT_TRUE(connection.read_head());
        ASSERT_EQ(*connection.read_chunk(), "ready\n");
        if (half) {
            connection.shutdown_write();
            // After a half close the client can still read and so sees the server close its side.
            // After a full close there is nothing left to read from, and the server's counters
            // alone have to tell.
            EXPECT_TRUE(connection.wait_closed(5s)) << "half close";
        } else {
            connection.close();
        }
        EXPECT_TRUE(test::eventually([&] { return quiet->finished.load() == 1; })) << half;
        EXPECT_TRUE(test::eventually([&] { return served.server().open_connections() == 0; }));
    }
}

// "/fail" writes once and then throws; "/wait" writes once and then waits an hour on a timer that
// throws when the wait is cancelled.
Handler failing_stream() {
    return [](Request& request) -> boost::asio::awaitable<Response> {
        Response response;
        // Worked out here and copied into the stream body, so that the body does not depend on the
        // request.
        const bool fail = request.path == "/fail";
        response.body = StreamingBody{[fail](StreamSink& sink) -> boost::asio::awaitable<void> {
            if (!co_await sink.write("ready\n")) {
                co_return;
            }
            if (fail) {
                throw std::runtime_error("producer broke");
            }
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
            timer.expires_after(std::chrono::hours(1));
            // Without as_tuple a cancelled wait throws, unlike in the other streams. The server
            // has to tell this exception from the failure of a producer.
            co_await timer.async_wait(boost::asio::use_awaitable);
        }};
        co_return response;
    };
}

TEST(Streams, AProducerThatFailsEndsItsStreamWithALineAndACancelledOneWithout) {
    ServedHandler served(failing_stream());
    testing::internal::CaptureStderr();
    RawConnection failing(served.port());
    ASSERT_TRUE(failing.send(get_request("/fail")));
    ASSERT_TRUE(failing.read_head());
    EXPECT_EQ(failing.read_chunk(), "ready\n");
    // The empty chunk is the one that ends the chunked coding. The head has long been sent when
    // the producer throws, so the failure can no longer become a 500 and shows only on stderr.
    EXPECT_EQ(failing.read_chunk(), "") << "the stream ends with its last chunk";

    RawConnection left(served.port());
    ASSERT_TRUE(left.send(get_request("/wait")));
    ASSERT_TRUE(left.read_head());
    EXPECT_EQ(left.read_chunk(), "ready\n");
    left.close();
    failing.close();
    // Both connections have to be gone on the server's side before the capture ends, or a line
    // written late for the cancelled stream would go unnoticed.
    const bool gone = test::eventually([&] { return served.server().open_connections() == 0; });
    const std::string lines = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(gone) << "open connections: " << served.server().open_connections();
    // The comparison is exact: one line for the producer that threw and none for the wait that was
    // cancelled.
    EXPECT_EQ(lines, "http stream: producer broke\n");
}

TEST(Shutdown, EndsStreamsLetsRequestsFinishAndRefusesNewConnections) {
    auto probe = std::make_shared<StreamProbe>();
    ServedHandler served(ticking_stream(probe));
    RawConnection stream(served.port());
    ASSERT_TRUE(stream.send(get_request("/events")));
    ASSERT_TRUE(stream.read_head());
    RawConnection idle(served.port());
    ASSERT_TRUE(idle.send(get_request("/slow")));
    // With its reply read, this connection is kept alive without a request, the state in which a
    // shutdown may close it at once.
    ASSERT_TRUE(idle.read_reply(10s));
    RawConnection slow(served.port());
    ASSERT_TRUE(slow.send(get_request("/slow")));
    // Its request is in the handler once the idle connection is the only free one.
    ASSERT_TRUE(test::eventually([&] {
        // Three open and one free means that both the stream and the slow request have reached
        // their handlers. Firing the shutdown earlier could hit the slow connection before its
        // request was read, and its reply would never come.
        return served.server().open_connections() == 3 && served.server().free_connections() == 1;
    }));

    served.fire_shutdown();

    // The stream ends cleanly with its last chunk; the idle connection closes.
    for (;;) {
        // Ticks written before the shutdown can still be queued, so the loop reads on until the
        // empty chunk that ends the coding.
        auto chunk = stream.read_chunk(10s);
        ASSERT_TRUE(chunk) << "the stream ends with the last chunk, not a cut";
        if (chunk->empty()) {
            break;
        }
    }
    EXPECT_TRUE(stream.wait_closed(10s));
    EXPECT_TRUE(idle.wait_closed(10s));
    // The slow request finishes and is told the connection closes.
    auto reply = slow.read_reply(10s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "slow done");
    EXPECT_EQ(*reply->header("Connection"), "close");
    EXPECT_TRUE(served.wait_done(10s));
    RawConnection late(served.port());
    // The connect may be refused, or it may succeed without anyone to serve it. Refusal is
    // therefore judged by the whole chain: connected, sent and answered within 500 ms.
    EXPECT_FALSE(late.connected() && late.send(get_request("/")) && late.read_reply(500ms));
    EXPECT_EQ(probe->finished.load(), 1);
}

// Both ends of every connection live in this process: about 2,000 descriptors, more than the usual
// soft limit of 1024. The hard limit allows it; a test that cannot raise it says so.
bool raise_descriptor_limit(rlim_t wanted) {
    // Raises the soft limit only if it is too low and never lowers it. With a soft limit of 1024
    // and 4096 wanted, it sets 4096 when the hard limit allows that; otherwise it returns false
    // and changes nothing. A raised limit stays in force for the rest of the process.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return false;
    }
    if (limit.rlim_cur >= wanted) {
        return true;
    }
    // RLIM_INFINITY is tested by name, so that the result does not depend on how its value
    // compares with a number.
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted) {
        return false;
    }
    limit.rlim_cur = wanted;
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// --- the connection cap --------------------------------------------------------------------

// Streams hold a request for as long as they run: busy connections that are never evicted.
std::vector<RawConnection> open_streams(std::uint16_t port, int count) {
    std::vector<RawConnection> streams;
    for (int i = 0; i < count; ++i) {
        streams.emplace_back(port);
        EXPECT_TRUE(streams.back().send(get_request("/events")));
        // The head arrives only after the handler has answered, so from here on the connection
        // counts as busy. Without this wait the cap could still find it free and evict it.
        EXPECT_TRUE(streams.back().read_head());
    }
    return streams;
}

TEST(ConnectionCap, AConnectionWithoutARequestMakesRoomFor503OnlyWhenAllAreBusy) {
    ServerOptions options;
    options.max_connections = 4;
    auto probe = std::make_shared<StreamProbe>();
    ServedHandler served(ticking_stream(probe), options);
    // Three streams hold three of the four places, so a single free connection fills the cap and
    // the next client has to displace it.
    auto streams = open_streams(served.port(), 3);

    // The three ways to be open without a request: after a reply, before the first byte and in the
    // middle of a header.
    const struct {
        std::string name;
        // Returns void because ASSERT_* needs that. A failed assertion in it leaves only the
        // callback, so the test itself goes on.
        std::function<void(RawConnection&)> bring_to_state;
    } free_kinds[] = {
        {"idle keep-alive",
         [](RawConnection& c) {
             ASSERT_TRUE(c.send(get_request("/slow")));
             ASSERT_TRUE(c.read_reply());
         }},
        {"silent", [](RawConnection&) {}},
        {"header still arriving",
         [](RawConnection& c) { ASSERT_TRUE(c.send("GET /slow HTTP/1.1\r\nHost: a\r\n")); }},
    };
    for (const auto& kind : free_kinds) {
        SCOPED_TRACE(kind.name);
        RawConnection free_one(served.port());
        kind.bring_to_state(free_one);
        // A reply can reach the client a moment before the server is done with it.
        ASSERT_TRUE(test::eventually([&] { return served.server().free_connections() == 1; }));
        // With three streams and free_one the cap of four is reached. This client can be answered
        // with 200 only if free_one is closed for it.
        auto admitted = http_exchange(served.port(), get_request("/slow"));
        ASSERT_TRUE(admitted);
        EXPECT_EQ(admitted->status, 200);
        EXPECT_EQ(free_one.read_raw(10s), "") << "closed without a reply";
        EXPECT_TRUE(free_one.wait_closed(10s));
        // Waits until only the streams are left, so that the next kind starts from the same count.
        ASSERT_TRUE(test::eventually([&] { return served.server().open_connections() == 3; }));
    }

    // Of two free connections the one free the longest goes; the other stays usable.
    streams.pop_back();
    // Destroying the RawConnection ended one stream, which leaves two busy connections and two
    // places to fill.
    ASSERT_TRUE(test::eventually([&] { return served.server().open_connections() == 2; }));
    RawConnection older(served.port());
    ASSERT_TRUE(older.send(get_request("/slow")));
    ASSERT_TRUE(older.read_reply());
    // The two connections become free one after the other, with a wait between them, so that
    // `older` has certainly been free the longest when one of them has to go.
    ASSERT_TRUE(test::eventually([&] { return served.server().free_connections() == 1; }));
    RawConnection newer(served.port());
    ASSERT_TRUE(newer.send(get_request("/slow")));
    ASSERT_TRUE(newer.read_reply());
    ASSERT_TRUE(test::eventually([&] { return served.server().free_connections() == 2; }));
    RawConnection newest(served.port()); // at the cap: room is made by evicting `older`
    EXPECT_TRUE(older.wait_closed(10s));
    ASSERT_TRUE(newer.send(get_request("/slow")));
    auto still = newer.read_reply();
    ASSERT_TRUE(still);
    EXPECT_EQ(still->status, 200);
    newer.close();
    newest.close();
    ASSERT_TRUE(test::eventually([&] { return served.server().open_connections() == 2; }));

    // Every connection busy with a request: the newcomer is refused and the streams go on.
    for (auto& more : open_streams(served.port(), 2)) {
        // Moved out because the temporary vector closes whatever it still holds when the loop
        // ends, and the refusal below needs all four streams open.
        streams.push_back(std::move(more));
    }
    auto refused = http_exchange(served.port(), get_request("/slow"));
    ASSERT_TRUE(refused);
    // Two old streams and two new ones fill the cap of four, and none of them is free to be
    // evicted.
    EXPECT_EQ(refused->status, 503);
    for (auto& stream : streams) {
        EXPECT_TRUE(stream.read_chunk());
    }
}

TEST(ConnectionCap, ABystanderIsServedWhileAThousandSilentAndHalfSentConnectionsAreOpen) {
    ASSERT_TRUE(raise_descriptor_limit(4096)) << "the descriptor limit cannot be raised to 4096";
    ServerOptions options;
    // One stream and 1000 idle clients compete for 256 places, so at least 745 of the idle ones
    // have to be closed on the way.
    options.max_connections = 256;
    auto probe = std::make_shared<StreamProbe>();
    ServedHandler served(ticking_stream(probe), options, 2);
    // The vector is a temporary that ends with this statement; the connection is moved out of it
    // and stays open in `stream`.
    auto stream = std::move(open_streams(served.port(), 1).front());

    std::vector<RawConnection> idle;
    idle.reserve(1000);
    for (int i = 0; i < 1000; ++i) {
        idle.emplace_back(served.port());
        ASSERT_TRUE(idle.back().connected()) << i;
        // Odd clients stop in the middle of a header field and even ones send nothing, so both
        // kinds of unfinished client crowd the server.
        if (i % 2 == 1) {
            ASSERT_TRUE(idle.back().send("GET / HTTP/1.1\r\nHost: a\r\nX-Slow: "));
        }
    }
    // The bystander gets its answer at once, not a 503 until the idle ones time out.
    auto reply = http_exchange(served.port(), get_request("/slow"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "slow done");
    EXPECT_TRUE(stream.read_chunk(10s)) << "the stream goes on";
    EXPECT_TRUE(test::eventually([&] { return served.server().open_connections() <= 256; }));
    // The evicted ones were closed without a reply; none got a 503.
    int answered = 0;
    for (auto& connection : idle) {
        // One millisecond each keeps the pass over 1000 connections to about a second, even if
        // every read waits its full time.
        answered += connection.read_reply(1ms) ? 1 : 0;
    }
    EXPECT_EQ(answered, 0);
}

// 200 clients connect at once against the backlog of 128 while the only io thread is held: the
// listen queue is emptied without waiting for it, so every connect completes instead of being
// dropped and retried a second later, and every connection is served once the thread is free.
TEST(ConnectionCap, ABurstOfConnectsIsAcceptedWhileTheIoThreadsAreBusy) {
    ServedHandler served(echo("e"), {}, 1);
    test::Gate started;
    test::Gate release;
    // The job sits on the only io thread until `release` opens, so no other work of this
    // io_context can run meanwhile.
    boost::asio::post(served.io(), [started = started.pass(), release = release.pass()] {
        started.open();
        (void)release.wait();
    });
    // Only when the job has started is the thread really held; connects made before that could be
    // accepted in the ordinary way and prove nothing.
    ASSERT_TRUE(started.wait()) << "the io thread never ran the job that holds it";

    constexpr int clients = 200;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(served.port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<platform::UniqueFd> fds;
    std::vector<pollfd> connects;
    for (int i = 0; i < clients; ++i) {
        // Non-blocking, so that all 200 connects can be under way together. A blocking connect
        // would hold up the loop at the first handshake that is dropped.
        platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        ASSERT_TRUE(fd.valid());
        const int connected = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ASSERT_TRUE(connected == 0 || errno == EINPROGRESS) << i << ": " << errno;
        // Takes the plain number before the owner moves into `fds`; the number stays valid because
        // the descriptor itself remains open there.
        connects.push_back({fd.get(), POLLOUT, 0});
        fds.push_back(std::move(fd));
    }
    // A connect the full queue dropped stays unwritable until the server takes the others.
    int established = 0;
    EXPECT_TRUE(test::eventually(
        [&] {
            // A time-out of zero only takes a snapshot; eventually() does the waiting and
            // repeating.
            const int ready = ::poll(connects.data(), connects.size(), 0);
            established = 0;
            for (const auto& c : connects) {
                // A connect that failed makes its socket writable too, but with POLLERR set, so
                // POLLOUT alone does not prove a connection.
                established += (c.revents & POLLOUT) != 0 && (c.revents & POLLERR) == 0 ? 1 : 0;
            }
            return ready == clients && established == clients;
        },
        20s))
        << "connects completed while the io thread is held: " << established;
    // Opened only after the connects have been counted: an io thread set free earlier could have
    // helped to accept them.
    release.open();

    // With the connection closed after the reply, the client can simply read until the end instead
    // of working out the length.
    const std::string request = get_request("/burst", {"Connection: close"});
    int answered = 0;
    for (auto& fd : fds) {
        // Back to blocking mode, with 10 s limits on both directions, so that plain calls are
        // enough and a client that is never served lowers the count instead of hanging the test.
        const int flags = ::fcntl(fd.get(), F_GETFL);
        ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
        timeval wait{10, 0};
        ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
        if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request.size())) {
            continue;
        }
        std::string reply;
        char buffer[512];
        // Stops at the end of input as well as on an error or time-out; in the latter cases the
        // text read so far decides whether the client counts as answered.
        for (ssize_t n; (n = ::recv(fd.get(), buffer, sizeof buffer, 0)) > 0;) {
            reply.append(buffer, static_cast<std::size_t>(n));
        }
        answered += reply.starts_with("HTTP/1.1 200 OK") ? 1 : 0;
    }
    EXPECT_EQ(answered, clients);
}

// Out of descriptors (`ulimit -n` reached): the accept loop pauses instead of spinning or ending,
// the open connections are served meanwhile, and the waiting client is served once some are free.
TEST(ConnectionCap, AcceptOutOfDescriptorsRecovers) {
    ServerOptions options;
    options.max_connections = 100000; // the descriptor limit runs out first
    ServedHandler served(echo("e"), options);
    // Accepted while descriptors are still to be had; later it shows that open connections are
    // served although new ones cannot be accepted.
    RawConnection open(served.port());
    ASSERT_TRUE(open.send(get_request("/before")));
    ASSERT_TRUE(open.read_reply());
    // Created before the limit is lowered, because the test could not get a socket of its own
    // afterwards.
    const int waiting = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(waiting, 0);

    rlimit start{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &start), 0);
    // dup() returns the lowest free number, and the soft limit is one above the highest number
    // that may be handed out. If 0 to 19 are in use, dup() gives 20, and a limit of 20 leaves no
    // number for a new descriptor. Descriptors that are already open go on working.
    const int lowest_free = ::dup(0);
    ASSERT_GE(lowest_free, 0);
    ::close(lowest_free);
    rlimit exhausted = start;
    exhausted.rlim_cur = static_cast<rlim_t>(lowest_free); // no new descriptor at all
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &exhausted), 0);

    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(served.port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Succeeds without an accept, since the kernel completes the handshake and keeps the
    // connection in the listen queue. The request sent next waits there with it.
    const bool connected = ::connect(waiting, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    const std::string request = get_request("/after", {"Connection: close"});
    const bool sent = connected && ::send(waiting, request.data(), request.size(), MSG_NOSIGNAL) ==
                                       static_cast<ssize_t>(request.size());
    // The accept fails now; the connection already open is still served.
    const bool served_meanwhile = open.send(get_request("/during")) && open.read_reply();
    // Put back before any result is asserted. The three results are only stored until then,
    // because an ASSERT that returned earlier would leave the rest of the process without new
    // descriptors.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &start), 0);
    ASSERT_TRUE(connected && sent);
    EXPECT_TRUE(served_meanwhile);

    // Bounds the wait for a server that does not take up accepting again; the reply then stays
    // empty and the check below fails.
    timeval wait{10, 0};
    ::setsockopt(waiting, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    std::string reply;
    char buffer[512];
    for (ssize_t n; (n = ::recv(waiting, buffer, sizeof buffer, 0)) > 0;) {
        reply.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(waiting);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK")) << reply;
    // The path proves that the reply belongs to the request sent while no descriptor was free.
    EXPECT_NE(reply.find("e GET /after"), std::string::npos) << reply;
    EXPECT_FALSE(served.done()) << "the server ended";
}

TEST(ConnectionCap, FollowsTheDescriptorLimit) {
    const struct {
        std::size_t limit;
        std::size_t cap;
    } cases[] = {{1024, 448}, {256, 64}, {64, 16}, {1, 1}, {1u << 20, 16384}};
    // The cap leaves descriptors for other uses: 448 of 1024 and 64 of 256. Even a limit of 1
    // allows one connection, and a limit of 1048576 gives no more than 16384.
    for (const auto& c : cases) {
        EXPECT_EQ(connection_cap_for_descriptors(c.limit), c.cap) << c.limit;
    }
    // The first server of the process raised the soft limit to the hard one.
    ServedHandler served(echo("e"));
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    EXPECT_EQ(limit.rlim_cur, limit.rlim_max);
    // This server was given no max_connections, so its cap has to follow from the limit it now
    // runs under.
    EXPECT_EQ(served.server().connection_cap(), connection_cap_for_descriptors(limit.rlim_cur));
}

// Replies far larger than the socket buffers: a text body and a file body of 4 MiB.
struct BigReplies {
    // Has to stay in front of `file`, whose initializer uses it; members are initialized in the
    // order of declaration. The handler opens the file only when a request comes, so the tests
    // create this object before their server and thereby destroy it after.
    test::TempDir dir{"movanith-write-deadline"};
    std::filesystem::path file = dir / "big.bin";
    BigReplies() { std::ofstream(file, std::ios::binary) << std::string(4 << 20, 'f'); }

    Handler handler() const {
        // Keeps a copy of the path instead of `this`, so the handler does not depend on the object
        // that made it.
        return [path = file](Request& request) -> boost::asio::awaitable<Response> {
            if (request.path == "/file") {
                Response response;
                // Each request opens the file anew, and the shared owner closes that descriptor
                // once the reply and whoever else holds it are done.
                response.body = FileRange{
                    std::make_shared<const platform::UniqueFd>(::open(path.c_str(), O_RDONLY)), 0,
                    4u << 20};
                co_return response;
            }
            // /small gives 65536 bytes, a size that a slow reader can finish within a test; the
            // other paths give 4 MiB.
            co_return text_response(
                200, std::string(request.path == "/small" ? 64 << 10 : 4 << 20, 't'));
        };
    }
};

// A client with a small receive buffer that has sent its request; nothing is read yet.
int small_buffer_client(std::uint16_t port, const std::string& request) {
    // The bare descriptor is returned to the caller, who has to close it.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Set before connect(), because the receive window offered to the server follows from this
    // buffer. A small one makes the server's writes stall after little data.
    int size = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    return fd;
}

// Reads `per_step` bytes at a time with a pause after each, until the end; the bytes it got.
std::size_t read_slowly(int fd, std::size_t per_step, std::chrono::milliseconds pause) {
    std::size_t total = 0;
    std::vector<char> buffer(per_step);
    for (;;) {
        ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        // The end of the reply and a broken connection both end the loop, so the caller can tell
        // them apart only by the total.
        if (n <= 0) {
            return total;
        }
        total += static_cast<std::size_t>(n);
        std::this_thread::sleep_for(pause);
    }
}

TEST(WriteDeadline, ANonReaderIsCutOffWhileASlowReaderIsServed) {
    BigReplies replies;
    ServerOptions options;
    // Long enough that a reader held back by a loaded machine still counts as reading.
    options.write_timeout = 5s;
    // Text and file bodies have separate write limits, and one client of each kind stops reading
    // below, so both are shortened.
    options.file_write_timeout = 5s;
    ServedHandler served(replies.handler(), options);
    // Pipelined asset requests that are never read, for both kinds of body.
    const std::string pipelined = get_request("/text") + get_request("/text");
    std::vector<int> stuck = {small_buffer_client(served.port(), pipelined),
                              small_buffer_client(served.port(), get_request("/file"))};
    // 20 KiB/s: the window opens every few hundred milliseconds, well within the deadline.
    int slow = small_buffer_client(served.port(), get_request("/small", {"Connection: close"}));
    // 64 KiB at 1024 bytes per step take at least 64 steps of 50 ms, about 3.2 s.
    const std::size_t got = read_slowly(slow, 1024, 50ms);
    // Strictly greater, because the total includes the reply head on top of the 65536 bytes of the
    // body.
    EXPECT_GT(got, std::size_t(64 << 10)) << "the slow reader was cut off";
    ::close(slow);
    // The stuck clients keep their descriptors open until this has been checked; closing them
    // first would free the connections without any deadline.
    EXPECT_TRUE(test::eventually([&] { return served.server().open_connections() == 0; }, 60s))
        << "non-reading clients keep their connections";
    for (int fd : stuck) {
        ::close(fd);
    }
}

TEST(WriteDeadline, StopCutsOffAWriterStuckOnAClientThatDoesNotRead) {
    BigReplies replies;
    ServerOptions options;
    options.stop_grace = 200ms; // the write deadlines themselves stay far away
    ServedHandler served(replies.handler(), options);
    int stuck = small_buffer_client(served.port(), get_request("/text"));
    // Makes sure that the server knows the connection before the shutdown is fired; otherwise
    // serve() could end with nothing to cut off.
    ASSERT_TRUE(test::eventually([&] { return served.server().open_connections() == 1; }));
    served.fire_shutdown();
    // The client neither reads nor closes, so serve() can end only if the write is cut off after
    // the 200 ms of grace.
    EXPECT_TRUE(served.wait_done(20s)) << "shutdown waits for a client that never reads";
    ::close(stuck);
}

// Bytes the server's end of a loopback connection holds in its send queue, from the kernel's
// table (the test owns the client's end only): the connection from `client_fd` to `server_port`.
std::optional<std::size_t> server_send_queue(std::uint16_t server_port, int client_fd) {
    sockaddr_in client{};
    socklen_t size = sizeof client;
    // Many clients can share the server's port, so the client's own address and port are needed to
    // pick out one connection.
    if (::getsockname(client_fd, reinterpret_cast<sockaddr*>(&client), &size) != 0) {
        return std::nullopt;
    }
    for (const test::TcpSocket& socket : test::tcp_sockets()) {
        // Looks for the server's end: its local port is the listening one and its remote side is
        // the client. The port from getsockname() is in network order and is converted first,
        // while the address is compared as it stands.
        if (socket.local_port == server_port && socket.remote_port == ntohs(client.sin_port) &&
            socket.remote_address == client.sin_addr.s_addr) {
            return socket.send_queue;
        }
    }
    return std::nullopt;
}

// Paths under /v/ stand for a check in front of the routes that admitted the client (a
// capability); the rest are what any client may fetch, as the phone page's scripts are.
Handler vouching(Handler inner) {
    return [inner](Request& request) -> boost::asio::awaitable<Response> {
        if (request.path.starts_with("/v/")) {
            // Set before the inner handler runs, so the mark is in place when the reply is
            // written. substr(2) drops only "/v" and keeps the second slash, which turns /v/text
            // into /text for the routes of BigReplies.
            request.vouched = true;
            request.path = request.path.substr(2);
        }
        co_return co_await inner(request);
    };
}

// A client that pipelines requests for replies it never reads keeps its connection in a write.
// Nobody vouched for it: once stalled, the cap takes it back, the longest stalled first, and what
// it leaves queued in the kernel stays small. A stalled client with a capability is never taken.
TEST(ConnectionCap, StalledRepliesNobodyVouchedForAreTakenBackOldestFirst) {
    BigReplies replies;
    ServerOptions options;
    // Three places: the vouched client and two stalled ones fill them all.
    options.max_connections = 3;
    options.stall_after = 200ms; // the write deadlines stay far away
    ServedHandler served(vouching(replies.handler()), options);
    const std::uint16_t port = served.port();
    // Three replies of 4 MiB each, 12 MiB in all; since none of it is read, the connection stays
    // in a write.
    const std::string pipelined =
        get_request("/text") + get_request("/text") + get_request("/file");
    auto stalled_are = [&](std::size_t count) {
        return test::eventually([&] { return served.server().stalled_connections() == count; });
    };

    // Connects and stalls before the others. If age alone decided, this would be the first
    // connection to be taken.
    RawConnection vouched(port);
    ASSERT_TRUE(vouched.send(get_request("/v/text") + get_request("/v/file")));
    RawConnection oldest(port);
    ASSERT_TRUE(oldest.send(pipelined));
    // One, although two clients are not reading: the count leaves out the vouched one. Waiting
    // here also makes `oldest` stall before `newer` has even connected, which fixes the order in
    // which they go.
    ASSERT_TRUE(stalled_are(1)) << "stalled: " << served.server().stalled_connections();
    RawConnection newer(port);
    ASSERT_TRUE(newer.send(pipelined));
    ASSERT_TRUE(stalled_are(2)) << "stalled: " << served.server().stalled_connections();
    for (RawConnection* stalled : {&oldest, &newer}) {
        auto queued = server_send_queue(port, stalled->native_handle());
        ASSERT_TRUE(queued) << "the server's end is not in /proc/net/tcp";
        // 512 KiB is an eighth of a single 4 MiB reply, so the server must not hand the whole body
        // to the kernel at once.
        EXPECT_LT(*queued, std::size_t(512 << 10)) << "bytes pinned by a client that does not read";
    }

    // At the cap a client with a capability is answered, twice: the stalls nobody vouched for
    // make room, the oldest first; the vouched one, stalled the longest, is not taken.
    std::optional<RawConnection> filler;
    for (RawConnection* taken : {&oldest, &newer}) {
        // All three places are held, so this client is answered only if a stalled one makes room.
        // Its Connection: close gives the place up again after the reply.
        auto answered = http_exchange(port, get_request("/v/small", {"Connection: close"}));
        ASSERT_TRUE(answered);
        EXPECT_EQ(answered->status, 200);
        EXPECT_EQ(answered->body.size(), std::size_t(64 << 10));
        EXPECT_TRUE(taken->wait_closed(30s)) << "a stall was kept";
        if (taken == &oldest) {
            // The cap filled again by a newer stall.
            ASSERT_TRUE(test::eventually([&] { return served.server().open_connections() == 2; }));
            // After the first round the vouched client and `newer` are left. The filler makes
            // three again and stalls later than `newer`, so the second round has a full cap and
            // must still take `newer`.
            filler.emplace(port);
            ASSERT_TRUE(filler->send(pipelined));
            ASSERT_TRUE(stalled_are(2)) << "stalled: " << served.server().stalled_connections();
        }
    }
    // The text and then the file, in the order they were asked for. Reading starts only now, after
    // a long stall, and both have to arrive whole.
    for (std::size_t length : {std::size_t(4) << 20, std::size_t(4) << 20}) {
        auto reply = vouched.read_reply();
        ASSERT_TRUE(reply) << "the vouched client lost its connection";
        EXPECT_EQ(reply->body.size(), length);
    }
}

} // namespace
} // namespace movanith::http
