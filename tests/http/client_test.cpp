/*
 * Drives http::Client over real loopback connections and compares what comes back with literal
 * text. A test scripts a ScriptedServer with the raw bytes of a reply, then sends a request from a
 * coroutine that run_io drives to its end. The table tests go through exchange, which folds
 * status, body and failure into one string, so a row needs little more than a script and the text
 * it must give. Tests of response headers, cancellation or concurrency write their own coroutine.
 * Scripts that refer to locals of a test need those declared before the server, so that they
 * outlive it.
 */
#include "http/client.hpp"
#include "support/run_io.hpp"
#include "support/scripted_server.hpp"
#include "util/numbers.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>

using namespace movanith;
using namespace boost::asio::experimental::awaitable_operators;
namespace asio = boost::asio;
using test::ScriptedConnection;
using test::ScriptedServer;

namespace {

// Status and body of one request, or the failure of `send` ("fetch: …") or of the body
// ("read: …").
std::string exchange(const http::Client& client, http::ClientRequest request) {
    // The lambda is called on the spot and its closure lives until this statement ends, so what it
    // captures by reference, `request` included, stays valid while the coroutine runs.
    return test::run_io([&]() -> asio::awaitable<std::string> {
        auto response = co_await client.send(std::move(request));
        if (!response) {
            co_return "fetch: " + response.error().message;
        }
        // The head has arrived by now, so a failure from here on belongs to the body and gets the
        // other prefix.
        auto body = co_await response->text();
        if (!body) {
            co_return "read: " + body.error().message;
        }
        // An empty body leaves the space at the end: a bare 200 gives "200 ".
        co_return util::format_uint(response->status()) + " " + *body;
    }());
}

std::string get(const http::Client& client, const std::string& url) {
    return exchange(client, {http::Method::Get, url, {}, std::nullopt});
}

// `reply` is captured by value because the script runs after this function has returned. The bytes
// go out exactly as given, so a Content-Length in them must be counted by the caller, and a wrong
// one is how some cases provoke an error.
ScriptedServer::Script answer(std::string reply) {
    return [reply](ScriptedConnection& c) {
        if (c.read_request()) {
            c.send(reply);
        }
    };
}

// For requests that are answered or refused at once. One that hangs ends after 300 ms with the
// timeout text, which then fails the comparison.
http::Client short_client() {
    return http::Client({std::chrono::milliseconds(300)});
}

} // namespace

TEST(HttpClient, SendsTheCallersHeadersInOrderAddingOnlyHostAndContentLength) {
    ScriptedServer server(answer("HTTP/1.1 201 Made It\r\nX-One: 1\r\nx-one: 2\r\n"
                                 "Content-Length: 2\r\n\r\nok"));
    http::Headers headers;
    // The same name is added twice in different spelling, with another header between, to show
    // that neither is merged, moved or rewritten.
    headers.add("SOAPACTION", "\"urn:x#Play\"");
    headers.add("Content-Type", "text/xml; charset=\"utf-8\"");
    headers.add("soapaction", "again");
    const http::Client client;
    test::run_io([&]() -> asio::awaitable<void> {
        auto response = co_await client.post(server.url("/ctl/a%20b?x=1&y"), headers, "<a/>");
        // EXPECT rather than ASSERT: a failing ASSERT does a plain `return`, which a coroutine
        // does not allow.
        EXPECT_TRUE(response.has_value());
        EXPECT_EQ(response->status(), 201u);
        EXPECT_EQ(response->reason(), "Made It");
        // Lookup ignores case and gives the values in the order they arrived.
        EXPECT_EQ(response->headers().find_all("X-ONE"), (std::vector<std::string_view>{"1", "2"}));
        EXPECT_EQ(co_await response->text(), "ok");
    }());
    const std::string host = "127.0.0.1:" + util::format_uint(server.port());
    ASSERT_EQ(server.requests().size(), 1u);
    // The whole request is compared as one string, so an extra header such as User-Agent would
    // fail here. Host and Content-Length (4 for "<a/>") come before the caller's headers, and the
    // escape and the query in the target stay as written.
    EXPECT_EQ(server.requests()[0], "POST /ctl/a%20b?x=1&y HTTP/1.1\r\nHost: " + host +
                                        "\r\nContent-Length: 4\r\nSOAPACTION: \"urn:x#Play\"\r\n"
                                        "Content-Type: text/xml; charset=\"utf-8\"\r\n"
                                        "soapaction: again\r\n\r\n<a/>");

    ScriptedServer plain(answer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
    // An empty path still goes out as "/", and a GET without a body carries no Content-Length.
    EXPECT_EQ(get(client, plain.url("")), "200 ");
    EXPECT_EQ(plain.requests().at(0),
              "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + util::format_uint(plain.port()) + "\r\n\r\n");
}

TEST(HttpClient, ReadsBodiesByLengthChunksOrCloseAndReplacesInvalidUtf8) {
    struct Case {
        const char* reply;
        const char* expected;
    };
    // The chunks of 3 and 2 bytes join to "abcde". The 500 reply has neither a length nor chunks,
    // so its body runs until the connection closes. In the UTF-8 row, FF can never occur and C3
    // opens a two-byte sequence that "z" does not continue, so each becomes U+FFFD (EF BF BD)
    // while "a" and "z" survive.
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "200 hello"},
        {"HTTP/1.1 404 Not Found\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n"
         "0\r\n\r\n",
         "404 abcde"},
        {"HTTP/1.1 500 Oops\r\n\r\nuntil close", "500 until close"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\na\xFF\xC3z",
         "200 a\xEF\xBF\xBD\xEF\xBF\xBDz"},
        // A redirect is an ordinary status: nothing is followed.
        {"HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/\r\nContent-Length: 1\r\n\r\nr",
         "302 r"},
    };
    const http::Client client;
    for (const Case& c : cases) {
        ScriptedServer server(answer(c.reply));
        EXPECT_EQ(get(client, server.url()), c.expected) << c.reply;
        // A retry by the client would show as a second request.
        EXPECT_EQ(server.requests().size(), 1u);
    }
}

TEST(HttpClient, FailuresBeforeTheHeadAndWhileReadingTheBodyAreToldApart) {
    const std::string mib(1024 * 1024, 'x');
    struct Case {
        const char* what;
        ScriptedServer::Script script;
        std::string expected;
        // Short only where the limit is what ends the request, so a busy machine passes too.
        std::chrono::milliseconds limit = std::chrono::seconds(30);
    };
    // The body limit includes its last byte: 1048576 bytes pass and 1048577 fail, whether the
    // length is announced, chunked (hex 100000 is 1048576, then one byte more) or found only by
    // reading until the close. The oversized bodies fail as "read:" even when the announced length
    // alone gives them away, because the head itself was fine.
    const Case cases[] = {
        {"silent", [](ScriptedConnection& c) { c.wait_closed(); }, "fetch: timed out after 300 ms",
         std::chrono::milliseconds(300)},
        {"closes after the request", [](ScriptedConnection& c) { c.read_request(); },
         "fetch: read response head: end of stream"},
        {"not HTTP", answer("SSH-2.0-OpenSSH\r\n\r\n"), "fetch: read response head: bad version"},
        {"head too large",
         answer("HTTP/1.1 200 OK\r\nX: " + std::string(17 * 1024, 'h') + "\r\n\r\n"),
         "fetch: response head exceeds 16 KiB"},
        {"exactly the limit", answer("HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n\r\n" + mib),
         "200 " + mib},
        {"announced too long",
         answer("HTTP/1.1 200 OK\r\nContent-Length: 1048577\r\n\r\n" + mib + "x"),
         "read: body exceeds 1 MiB"},
        {"announced absurdly long",
         answer("HTTP/1.1 200 OK\r\nContent-Length: 999999999999\r\n\r\n"),
         "read: body exceeds 1 MiB"},
        {"chunked too long",
         answer("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n100000\r\n" + mib +
                "\r\n1\r\nx\r\n0\r\n\r\n"),
         "read: body exceeds 1 MiB"},
        {"too long until close", answer("HTTP/1.1 200 OK\r\n\r\n" + mib + "x"),
         "read: body exceeds 1 MiB"},
        {"broken chunking",
         answer("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n"),
         "read: bad chunk"},
        {"early close", answer("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort"),
         "read: partial message"},
        {"dripping body",
         [](ScriptedConnection& c) {
             if (!c.read_request() || !c.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n")) {
                 return;
             }
             // One byte at a time, as long as the client listens; the total limit ends it.
             while (c.send("x")) {
                 // At 20 ms a byte the announced 100 bytes would take about 2 s, so the 300 ms
                 // limit falls in the middle of the body. A limit on the silence between bytes
                 // would not end this read.
                 std::this_thread::sleep_for(std::chrono::milliseconds(20));
             }
         },
         "read: timed out after 300 ms", std::chrono::milliseconds(300)},
    };
    for (const Case& c : cases) {
        ScriptedServer server(c.script);
        // The limit belongs to the client, so each row builds its own.
        const std::string result = get(http::Client({c.limit}), server.url());
        // Both sides are cut to 200 characters so that a mismatch in the 1 MiB row does not print
        // the whole body.
        EXPECT_EQ(result.substr(0, 200), c.expected.substr(0, 200)) << c.what;
    }
}

TEST(HttpClient, RefusesUrlsAndHeadersItCannotSendSafely) {
    ScriptedServer server(answer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
    const http::Client client = short_client();
    http::Headers injected;
    // Written out as it is, this value would end its line and start a second header.
    injected.add("X-A", "b\r\nX-Injected: 1");
    http::Headers bad_name;
    // A header name is a single token, which cannot hold a space.
    bad_name.add("X A", "b");
    struct Case {
        http::ClientRequest request;
        const char* expected;
    };
    // The last two rows use the live server's URL, so a request that slipped through would be
    // recorded there and fail the final check for no requests.
    const Case cases[] = {
        {{http::Method::Get, "ws://127.0.0.1/", {}, {}}, "fetch: unsupported URL scheme \"ws\""},
        {{http::Method::Get, "ftp://127.0.0.1/", {}, {}}, "fetch: unsupported URL scheme \"ftp\""},
        {{http::Method::Get, "no url", {}, {}}, "fetch: invalid URL: "},
        {{http::Method::Get, "http:///path", {}, {}}, "fetch: URL has no host"},
        {{http::Method::Get, "http://127.0.0.1:70000/", {}, {}}, "fetch: invalid port in URL"},
        {{http::Method::Get, server.url(), injected, {}}, "fetch: invalid header field \"X-A\""},
        {{http::Method::Get, server.url(), bad_name, {}}, "fetch: invalid header field \"X A\""},
    };
    for (const Case& c : cases) {
        const std::string result = exchange(client, c.request);
        // Only the start is compared, since the text after "invalid URL: " is left open.
        EXPECT_TRUE(result.starts_with(c.expected)) << c.request.url << ": " << result;
    }
    http::ClientOptions plain;
    plain.plain_http_only = true;
    // The refusal must name the scheme; an attempt to connect to port 1 would give a different
    // error.
    EXPECT_EQ(exchange(http::Client(plain), {http::Method::Get, "https://127.0.0.1:1/", {}, {}}),
              "fetch: unsupported URL scheme \"https\"");
    EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClient, ARefusedPortFailsTheRequestWithTheConnectError) {
    std::uint16_t port = 0;
    {
        // Borrows a port that was just in use: the server is gone at the end of the block, so
        // nothing listens there when the client connects.
        ScriptedServer closed([](ScriptedConnection&) {});
        port = closed.port();
    }
    const std::string url = "http://127.0.0.1:" + util::format_uint(port) + "/d.xml";
    EXPECT_EQ(get(short_client(), url),
              "fetch: connect 127.0.0.1:" + util::format_uint(port) + ": Connection refused");
}

TEST(HttpClient, ProxyVariablesAreNeverRead) {
    ScriptedServer server(answer("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\ndirect"));
    // Its script returns without an answer, so a request sent through it could not come back as
    // "200 direct".
    ScriptedServer dead_proxy([](ScriptedConnection&) {});
    const std::string proxy = dead_proxy.url("");
    for (const char* name : {"http_proxy", "HTTP_PROXY", "ALL_PROXY", "all_proxy"}) {
        ::setenv(name, proxy.c_str(), 1);
    }
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");
    const std::string result = get(short_client(), server.url("/x"));
    // The environment belongs to the whole process, so it is cleared before the checks and later
    // tests do not inherit it.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "ALL_PROXY", "all_proxy"}) {
        ::unsetenv(name);
    }
    EXPECT_EQ(result, "200 direct");
    // A request meant for a proxy would carry the full URL here instead of the bare path.
    EXPECT_EQ(server.requests().at(0).substr(0, 14), "GET /x HTTP/1.");
}

TEST(HttpClient, CancellingTheAwaitingCoroutineClosesTheConnectionAtOnce) {
    std::promise<void> peer_closed;
    ScriptedServer server([&](ScriptedConnection& c) {
        if (c.read_request()) {
            // Two of ten announced bytes: the head is complete, so the request succeeds, but
            // reading the body has to wait for the rest.
            c.send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab");
            c.wait_closed();
            peer_closed.set_value();
        }
    });
    // A limit far beyond the test's own: only the cancellation can end the wait.
    const http::Client client({std::chrono::minutes(10)});
    test::run_io([&]() -> asio::awaitable<void> {
        auto response = co_await client.get(server.url());
        EXPECT_TRUE(response.has_value());
        asio::steady_timer shortly(co_await asio::this_coro::executor);
        shortly.expires_after(std::chrono::milliseconds(50));
        // The operator || cancels the side that has not finished once the other succeeds. Index 1
        // means the timer won, so the pending read was the one cancelled. With as_tuple the timer
        // hands its error code back as a value instead of throwing.
        auto outcome =
            co_await (response->text() || shortly.async_wait(asio::as_tuple(asio::use_awaitable)));
        EXPECT_EQ(outcome.index(), 1u);
    }());
    ASSERT_EQ(peer_closed.get_future().wait_for(std::chrono::seconds(30)),
              std::future_status::ready)
        << "the server saw no close within 30 s of the cancelled read";

    // The same again one stage earlier: this server sends nothing, so the cancellation hits the
    // request while it still waits for the head.
    std::promise<void> second_closed;
    ScriptedServer silent([&](ScriptedConnection& c) {
        c.wait_closed();
        second_closed.set_value();
    });
    test::run_io([&]() -> asio::awaitable<void> {
        asio::steady_timer shortly(co_await asio::this_coro::executor);
        shortly.expires_after(std::chrono::milliseconds(50));
        auto outcome = co_await (client.get(silent.url()) ||
                                 shortly.async_wait(asio::as_tuple(asio::use_awaitable)));
        EXPECT_EQ(outcome.index(), 1u);
    }());
    ASSERT_EQ(second_closed.get_future().wait_for(std::chrono::seconds(30)),
              std::future_status::ready)
        << "the server saw no close within 30 s of the cancelled request";
}

TEST(HttpClient, SeveralRequestsRunAtOnceOnOneClient) {
    // The first reply waits until the second request has arrived: only concurrent requests pass.
    std::promise<void> second_arrived;
    auto arrived = second_arrived.get_future().share();
    ScriptedServer server([&](ScriptedConnection& c) {
        auto request = c.read_request();
        if (!request) {
            return;
        }
        // Both connections run this one script and are told apart by their path.
        if (request->starts_with("GET /first")) {
            // Without the second request the first reply goes late, and the test then fails.
            arrived.wait_for(std::chrono::seconds(60));
            c.send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst");
        } else {
            // A promise can be set only once, so this branch allows for a single request other
            // than "/first".
            second_arrived.set_value();
            c.send("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecond");
        }
    });
    // Shorter than the script's wait of 60 s: if the requests ran one after the other, the first
    // would end with a timeout message instead of "first".
    const http::Client client({std::chrono::seconds(30)});
    const auto one = [&](std::string path) -> asio::awaitable<std::string> {
        auto response = co_await client.get(server.url(path));
        if (!response) {
            co_return response.error().message;
        }
        auto body = co_await response->text();
        co_return body.value_or(body.error().message);
    };
    auto [a, b] = test::run_io([&]() -> asio::awaitable<std::tuple<std::string, std::string>> {
        // The operator && starts both and waits for both. The results keep the order of the
        // operands, so `a` belongs to "/first" although "/second" is answered earlier.
        co_return co_await (one("/first") && one("/second"));
    }());
    EXPECT_EQ(a, "first");
    EXPECT_EQ(b, "second");
}

TEST(HttpStatusReason, RegisteredCodesHaveTheirPhraseOthersNone) {
    EXPECT_EQ(http::status_reason(500), "Internal Server Error");
    EXPECT_EQ(http::status_reason(404), "Not Found");
    EXPECT_EQ(http::status_reason(200), "OK");
    EXPECT_EQ(http::status_reason(418), "I'm a teapot");
    // Codes inside a known class but without a registration get nothing, not a general phrase for
    // their class.
    EXPECT_EQ(http::status_reason(599), std::nullopt);
    EXPECT_EQ(http::status_reason(299), std::nullopt);
    EXPECT_EQ(http::status_reason(0), std::nullopt);
}
