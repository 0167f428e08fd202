// The client's https side against a local server with certificates made by the test.

#include "http/client.hpp"
#include "https_server.hpp"
#include "support/run_io.hpp"
#include "test_pki.hpp"
#include "util/numbers.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace movanith::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::TestResponse;

// "<status> <body>", or "fetch: …" / "read: …" for a failure before or after the head.
std::string fetch(const Client& client, const std::string& url,
                  std::vector<std::size_t>* pieces = nullptr) {
    // Blocks until the exchange is over, which keeps the captured references valid for the
    // coroutine. The two prefixes let a test tell a failure in connecting, redirecting or reading
    // the head from one that struck while the body was arriving.
    return test::run_io([&]() -> asio::awaitable<std::string> {
        auto response = co_await client.get(url);
        if (!response) {
            co_return "fetch: " + response.error().message;
        }
        // The callback receives the size of a piece and not its bytes; the whole body comes back
        // as the result.
        auto body = co_await response->bytes([&](std::size_t n) {
            if (pieces != nullptr) {
                pieces->push_back(n);
            }
        });
        if (!body) {
            co_return "read: " + body.error().message;
        }
        co_return util::format_uint(response->status()) + " " + *body;
    }());
}

// Every test has its own CA, and trusting() gives a client that accepts it. The total limit of 20
// s only keeps a broken test from hanging; tests of timeouts lower the limits they need.
class HttpsClient : public ::testing::Test {
protected:
    test::TestPki pki_;
    ClientOptions options_ = [] {
        ClientOptions o;
        o.total_timeout = 20s;
        return o;
    }();
    Client trusting(ClientOptions o) const { return Client(o, TestTrustAnchor{pki_.ca_pem()}); }
};

TEST_F(HttpsClient, TrustsOnlyAValidCertificateForTheHostAsked) {
    const test::TestCertificate good = pki_.leaf({"IP:127.0.0.1", "DNS:localhost"});
    // Issued by the trusted CA but for other names, so the host check alone can refuse it.
    const test::TestCertificate other_name = pki_.leaf({"DNS:other.example", "IP:10.1.2.3"});
    const test::TestCertificate expired = pki_.leaf({"IP:127.0.0.1", "DNS:localhost"}, true);
    const test::TestCertificate self = test::TestPki::self_signed({"IP:127.0.0.1"});
    // A second CA unknown to the client. Its certificate names the right address, so only the
    // issuer is wrong.
    test::TestPki other_ca("Another Test CA");
    const test::TestCertificate foreign = other_ca.leaf({"IP:127.0.0.1"});
    // Each row changes one thing from the accepted ones: the trust store, the name, the validity
    // period or the issuer. The failure texts are fragments of the verifier's own reason and are
    // searched for, not compared whole.
    struct Case {
        const char* name;
        const test::TestCertificate* certificate;
        const char* host;
        bool system_trust;
        std::string expected;
    } cases[] = {
        {"address", &good, "127.0.0.1", false, "200 hello"},
        {"name", &good, "localhost", false, "200 hello"},
        {"system trust", &good, "127.0.0.1", true, "unable to get local issuer certificate"},
        {"another address", &other_name, "127.0.0.1", false, "IP address mismatch"},
        {"another name", &other_name, "localhost", false, "hostname mismatch"},
        {"expired", &expired, "127.0.0.1", false, "certificate has expired"},
        {"self-signed", &self, "127.0.0.1", false, "self-signed certificate"},
        {"another CA", &foreign, "127.0.0.1", false, "unable to get local issuer certificate"},
    };
    for (const auto& c : cases) {
        test::TestHttpsServer server(*c.certificate);
        TestResponse hello;
        hello.body = "hello";
        server.set("/", hello);
        // Without the test anchor the client relies on the system's trust store, where a CA made a
        // moment ago cannot be found.
        const Client client = c.system_trust ? Client(options_) : trusting(options_);
        const std::string result = fetch(client, server.url("/", c.host));
        if (c.expected.starts_with("200")) {
            EXPECT_EQ(result, c.expected) << c.name;
        } else {
            EXPECT_TRUE(result.starts_with("fetch: TLS handshake with " + std::string(c.host) +
                                           ":" + std::to_string(server.port()) +
                                           ": certificate not trusted: "))
                << c.name << ": " << result;
            EXPECT_NE(result.find(c.expected), std::string::npos) << c.name << ": " << result;
            // The refusal has to come during the handshake. A request recorded here would mean
            // that the client had spoken to a host it had not verified.
            EXPECT_TRUE(server.requests().empty()) << c.name << ": nothing was sent";
        }
    }
}

TEST_F(HttpsClient, FollowsRedirectsOnHttpsUpToTheLimit) {
    test::TestHttpsServer server(pki_.leaf({"IP:127.0.0.1", "DNS:localhost"}));
    TestResponse end;
    end.body = "arrived";
    server.set("/end", end);
    // /r5 -> /r4 -> ... -> /r1 -> /end, relative and absolute locations mixed.
    server.set("/r1", TestResponse::redirect(server.url("/end", "localhost"), 307));
    // Every step points to the one below it, so /rN takes N redirects to reach /end. Odd steps
    // answer 301 and even ones 302, while the last hop uses 307 and also changes the host name.
    for (int i = 2; i <= 6; ++i) {
        server.set("/r" + std::to_string(i),
                   TestResponse::redirect("/r" + std::to_string(i - 1), i % 2 ? 301 : 302));
    }
    server.set("/loop", TestResponse::redirect("/loop"));
    // A valid chain of trust must not be left by a redirect, so both plain http and another scheme
    // are refused. The error is about the location itself and not about a failed connection to it.
    server.set("/downgrade", TestResponse::redirect("http://127.0.0.1:1/end"));
    server.set("/elsewhere", TestResponse::redirect("ftp://127.0.0.1/end"));

    ClientOptions following = options_;
    following.max_redirects = 5;
    const Client client = trusting(following);
    // Exactly five redirects, r5 to r1 and then /end, which the limit still allows; /r6 needs a
    // sixth and fails.
    EXPECT_EQ(fetch(client, server.url("/r5")), "200 arrived");
    EXPECT_EQ(fetch(client, server.url("/r6")), "fetch: too many redirects (more than 5)");
    EXPECT_EQ(fetch(client, server.url("/loop")), "fetch: too many redirects (more than 5)");
    // The first request plus five followed redirects. The sixth answer is again a redirect and
    // ends the chain without another request.
    EXPECT_EQ(server.request_count("/loop"), 6u);
    EXPECT_EQ(fetch(client, server.url("/downgrade")),
              "fetch: redirect to a non-https location refused");
    EXPECT_EQ(fetch(client, server.url("/elsewhere")),
              "fetch: redirect to a non-https location refused");
    // Without the option a redirect is an ordinary answer.
    EXPECT_EQ(fetch(trusting(options_), server.url("/r1")), "307 ");
}

TEST_F(HttpsClient, BodiesAreBoundedAndTheirPiecesReported) {
    test::TestHttpsServer server(pki_.leaf({"IP:127.0.0.1"}));
    const std::string body(200000, 'b');
    TestResponse length;
    length.body = body;
    server.set("/length", length);
    // Copies the plain response and changes only the framing, so both paths must yield the same
    // 200000 bytes. In chunks of 7000 that is 28 full ones and a last one of 4000.
    TestResponse chunked = length;
    chunked.framing = TestResponse::Framing::Chunked;
    chunked.chunk_size = 7000;
    server.set("/chunked", chunked);
    TestResponse announced;
    // The server makes these bytes up while sending, so neither side has to hold 200 MiB. With the
    // default framing the size is stated in Content-Length.
    announced.generated_bytes = 200ull * 1024 * 1024;
    server.set("/announced", announced);
    TestResponse endless;
    endless.framing = TestResponse::Framing::Chunked;
    // The same amount in chunks, where no total is announced and the client can only find out by
    // counting.
    endless.generated_bytes = 200ull * 1024 * 1024;
    server.set("/endless", endless);

    ClientOptions o = options_;
    // Above the 200000 bytes of the first two paths and far below the 200 MiB of the others.
    o.max_body_bytes = 1024 * 1024;
    const Client client = trusting(o);
    for (const char* path : {"/length", "/chunked"}) {
        std::vector<std::size_t> pieces;
        EXPECT_EQ(fetch(client, server.url(path), &pieces), "200 " + body) << path;
        std::size_t sum = 0;
        for (std::size_t p : pieces) {
            // An empty piece would be a report without progress. The sum and the count below show
            // that nothing is reported twice or left out, and that the reports come during the
            // transfer rather than once at its end.
            EXPECT_GT(p, 0u);
            sum += p;
        }
        EXPECT_EQ(sum, body.size()) << path;
        EXPECT_GT(pieces.size(), 1u) << path;
    }
    EXPECT_EQ(fetch(client, server.url("/announced")), "read: body exceeds 1 MiB");
    EXPECT_EQ(fetch(client, server.url("/endless")), "read: body exceeds 1 MiB");
    // Refused on the announced length: the server got rid of little of its 200 MiB.
    EXPECT_LT(server.body_bytes_sent("/announced"), 32u * 1024 * 1024);
    // The client has to read past 1 MiB before it can refuse. The bound is generous because the
    // server counts what it has handed to the socket, including data still in buffers when the
    // client closes.
    EXPECT_LT(server.body_bytes_sent("/endless"), 32u * 1024 * 1024);
}

TEST_F(HttpsClient, BrokenFramingAndEarlyClosesFail) {
    test::TestHttpsServer server(pki_.leaf({"IP:127.0.0.1"}));
    // Bypasses the server's own head and framing, so the text goes out exactly as written,
    // malformed or not.
    auto raw = [](std::string text) {
        TestResponse r;
        r.framing = TestResponse::Framing::Raw;
        r.raw = std::move(text);
        return r;
    };
    TestResponse truncated;
    truncated.body = std::string(1000, 't');
    // Content-Length still promises 1000 bytes, but the connection ends after 500.
    truncated.close_after = 500;
    TestResponse close_framed;
    // No length and no chunks: the end of the connection is the only sign that the body is over.
    close_framed.framing = TestResponse::Framing::Close;
    close_framed.body = "until the end";
    TestResponse close_framed_cut = close_framed;
    // All bytes arrive, yet the client must fail. With this framing a missing close_notify looks
    // the same as a body cut short on the way.
    close_framed_cut.close_after = close_framed.body.size(); // no TLS close_notify
    std::string flood = "HTTP/1.1 200 OK\r\n";
    // Each line takes 23 to 26 bytes, so the head grows to about 50 KB, well over the limit of 16
    // KiB.
    for (int i = 0; i < 2000; ++i) {
        flood += "X-Flood-" + std::to_string(i) + ": 0123456789\r\n";
    }
    flood += "Content-Length: 0\r\n\r\n";
    // The expected prefix shows where the fault must be noticed: bad lengths belong to the head
    // and fail the fetch, while a bad chunk size comes after a valid head and fails the read. The
    // oversized numbers have more digits than a 64-bit value can hold, so a parser that wrapped
    // around would accept them.
    struct Case {
        const char* name;
        TestResponse response;
        std::string expected_prefix;
    } cases[] = {
        {"truncated", truncated, "read: "},
        {"ended by close_notify", close_framed, "200 until the end"},
        {"ended without close_notify", close_framed_cut, "read: "},
        {"header flood", raw(flood), "fetch: response head exceeds 16 KiB"},
        {"two lengths",
         raw("HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd"), "fetch: "},
        {"huge length", raw("HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\n"),
         "fetch: "},
        {"chunk size overflow",
         raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nfffffffffffffffffffff\r\nx"),
         "read: "},
        {"not HTTP", raw("SSH-2.0-OpenSSH\r\n\r\n"), "fetch: read response head: "},
        {"closed before a head", raw(""), "fetch: read response head: "},
    };
    ClientOptions o = options_;
    o.max_body_bytes = 1024 * 1024;
    const Client client = trusting(o);
    for (const auto& c : cases) {
        // Replaces the route for every case, so one server and one client go through them all and
        // a failure must not spoil the next request.
        server.set("/x", c.response);
        const std::string result = fetch(client, server.url("/x"));
        EXPECT_TRUE(result.starts_with(c.expected_prefix)) << c.name << ": " << result;
        if (c.expected_prefix.starts_with("read")) {
            // A read failure must carry a reason after the prefix.
            EXPECT_GT(result.size(), c.expected_prefix.size()) << c.name;
        }
    }
}

TEST_F(HttpsClient, StallsAndDripsMeetTheirLimits) {
    test::TestHttpsServer server(pki_.leaf({"IP:127.0.0.1"}));
    TestResponse stall;
    stall.body = "never";
    // The head arrives in time and announces five bytes that never come, so the limit on idle time
    // applies and not the one on the head.
    stall.stall_after_head = true;
    server.set("/stall", stall);
    TestResponse late;
    // Far longer than the client's limit. The test does not wait for it, since stopping the server
    // abandons the pause.
    late.head_delay = 10s;
    server.set("/late", late);
    // 2 s of body in bytes 100 ms apart: longer than the idle limit of its case, with gaps far
    // below it, since a loaded machine can hold the server's thread for a few hundred ms.
    TestResponse drip;
    drip.body = std::string(20, 'd');
    drip.drip_interval = 100ms;
    server.set("/drip", drip);

    ClientOptions o = options_;
    o.idle_timeout = 300ms;
    o.head_timeout = 300ms;
    const Client client = trusting(o);
    EXPECT_EQ(fetch(client, server.url("/stall")), "read: no data for 300 ms");
    EXPECT_EQ(fetch(client, server.url("/late")), "fetch: read response head: none within 300 ms");
    // A slow but steady body passes the idle limit ...
    ClientOptions steady = o;
    // Shorter than the 2 s the body takes, but longer than any gap, so the transfer passes only if
    // each arriving piece restarts the idle clock.
    steady.idle_timeout = 1500ms;
    EXPECT_EQ(fetch(trusting(steady), server.url("/drip")), "200 " + drip.body);
    // ... and still ends at the limit over the whole request.
    ClientOptions bounded = o;
    bounded.total_timeout = 300ms;
    // 1000 bytes at 20 ms would take about 20 s. The gaps stay far below the idle limit of 300 ms,
    // so only the limit on the whole request can end it.
    drip.body = std::string(1000, 'd');
    drip.drip_interval = 20ms;
    server.set("/drip", drip);
    EXPECT_EQ(fetch(trusting(bounded), server.url("/drip")), "read: timed out after 300 ms");

    // The handshake has its own limit: a plain TCP listener that never answers.
    asio::io_context io;
    // The kernel completes the TCP connection from the listen queue although nobody accepts it.
    // Connecting therefore succeeds, and the client is left waiting for a handshake reply.
    asio::ip::tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
    ClientOptions shaking = options_;
    shaking.handshake_timeout = 300ms;
    const std::string authority = "127.0.0.1:" + std::to_string(silent.local_endpoint().port());
    EXPECT_EQ(fetch(trusting(shaking), "https://" + authority + "/"),
              "fetch: TLS handshake with " + authority + ": timed out after 300 ms");
}

} // namespace
} // namespace movanith::http
