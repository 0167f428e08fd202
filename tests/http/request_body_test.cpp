// When the server reads a request body: only for a route that takes one, once the checks in front
// of it have let the request through. A client nobody admitted can neither make the server hold a
// body nor keep a slot busy by announcing one.
#include "http/extract.hpp"
#include "http/http_fixture.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "support/http_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace movanith::http {
namespace {

using test::RawConnection;
using test::ServedHandler;
using namespace std::chrono_literals;

constexpr std::size_t two_mib = 2 * 1024 * 1024;

// Bytes the heap holds in use right now (every arena, and the blocks mapped on their own).
std::size_t heap_in_use() {
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
}

// What the route saw, for the test to look at after the reply.
struct Seen {
    std::atomic<int> calls{0};
    std::atomic<int> entered_before_body{0}; // the route ran while its body was still unread
    std::atomic<std::size_t> heap_at_call{0};
};

// A gate in front of the routes (as the access check is): "Bearer ok" passes, others get 401.
Middleware gate() {
    return [](Request& request, const Handler& next) -> boost::asio::awaitable<Response> {
        const std::string* authorization = request.headers.find("Authorization");
        if (authorization == nullptr || *authorization != "Bearer ok") {
            co_return text_response(401, "unauthorized");
        }
        co_return co_await next(request);
    };
}

// The route that takes a body: it reads it, then tells its size and state.
boost::asio::awaitable<Response> take(std::shared_ptr<Seen> seen, Request& request) {
    if (request.unread_body) {
        ++seen->entered_before_body;
    }
    co_await read_body(request);
    seen->heap_at_call.store(heap_in_use());
    ++seen->calls;
    const char* state = request.body_state == BodyState::Complete   ? "complete"
                        : request.body_state == BodyState::TooLarge ? "too large"
                                                                    : "unreadable";
    co_return text_response(200, std::string(state) + " " + std::to_string(request.body.size()));
}

// POST /take reads its body on the connection's executor, POST /pool/take on a thread pool (as
// the routes that touch the library do); POST /ignore takes none. All behind the gate; every
// other path falls to a 404.
Handler routes(std::shared_ptr<Seen> seen, boost::asio::thread_pool& pool) {
    Router router;
    router.post("/take", [seen](Request& request) { return take(seen, request); });
    router.post("/pool/take", [seen, &pool](Request& request) -> boost::asio::awaitable<Response> {
        auto work = take(seen, request);
        auto running = boost::asio::co_spawn(pool, std::move(work), boost::asio::use_awaitable);
        co_return co_await std::move(running);
    });
    router.post("/ignore", [](Request&) -> boost::asio::awaitable<Response> {
        co_return empty_response(204);
    });
    router.route_layer(gate());
    return std::move(router).build();
}

// The routes served by the real server loop, with a pool of their own.
struct Served {
    explicit Served(ServerOptions options = {})
        : seen(std::make_shared<Seen>()), served(routes(seen, pool), options) {}
    ~Served() { pool.join(); }
    std::uint16_t port() const { return served.port(); }

    boost::asio::thread_pool pool{1};
    std::shared_ptr<Seen> seen;
    ServedHandler served;
};

std::string post_head(std::string_view target, std::size_t length, bool paired,
                      bool expect_continue) {
    std::string head = "POST " + std::string(target) + " HTTP/1.1\r\nHost: a\r\n";
    if (paired) {
        head += "Authorization: Bearer ok\r\n";
    }
    if (expect_continue) {
        head += "Expect: 100-continue\r\n";
    }
    return head + "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

TEST(RequestBody, ARequestNobodyAdmitsIsAnsweredBeforeItsBodyAndGetsNoContinue) {
    Served served;
    auto& seen = served.seen;
    const struct {
        std::string name;
        std::string head;
        unsigned status;
    } cases[] = {
        {"refused by the gate", post_head("/take", two_mib, false, false), 401},
        {"refused, waiting for 100", post_head("/take", two_mib, false, true), 401},
        {"refused, the route runs on a pool", post_head("/pool/take", two_mib, false, true), 401},
        {"admitted, the route takes no body", post_head("/ignore", two_mib, true, true), 204},
        {"no route", post_head("/none", two_mib, true, true), 404},
        {"over the limit, refused", post_head("/take", 3 * two_mib, false, true), 401},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawConnection connection(served.port());
        ASSERT_TRUE(connection.send(c.head + "x")); // one byte of the body, nothing more
        // The body timeout is a minute: a reply now means the server never waited for the body.
        auto reply = connection.read_head(10s);
        ASSERT_TRUE(reply) << "no reply within 10 s to a header whose body never comes";
        EXPECT_EQ(reply->status, c.status);
        EXPECT_EQ(reply->header_count("Connection"), 1u);
        EXPECT_EQ(*reply->header("Connection"), "close") << "the unread body ends the connection";
        EXPECT_TRUE(connection.wait_closed(10s));
    }
    EXPECT_EQ(seen->calls.load(), 0);
}

TEST(RequestBody, AnAdmittedBodyIsReadOnceTheChecksPassed) {
    Served served;
    for (std::string take : {"/take", "/pool/take"}) {
        SCOPED_TRACE(take);
        RawConnection connection(served.port());
        ASSERT_TRUE(connection.send(post_head(take, 5, true, true)));
        auto interim = connection.read_head(10s);
        ASSERT_TRUE(interim);
        EXPECT_EQ(interim->status, 100);
        ASSERT_TRUE(connection.send("hello"));
        auto reply = connection.read_reply(10s);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->body, "complete 5");

        // Read to its end, the request leaves the connection usable: no Expect this time.
        ASSERT_TRUE(connection.send(post_head(take, 3, true, false) + "abc"));
        auto again = connection.read_reply(10s);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->body, "complete 3");
        EXPECT_EQ(again->header("Connection"), nullptr);

        // Over the limit the route still learns it ("too large", which the JSON reader answers
        // with its 413), and the connection then ends.
        RawConnection over(served.port());
        ASSERT_TRUE(over.send(post_head(take, two_mib + 1, true, true)));
        auto refused = over.read_reply(10s);
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->body, "too large 0");
        EXPECT_TRUE(over.wait_closed(10s));
    }
}

// An announced length is only a claim: the server holds what came, not what was announced. The
// route runs before the body is read, so that what the reading holds can be seen from it.
TEST(RequestBody, TheBufferGrowsWithTheBytesNotWithTheAnnouncedLength) {
    Served served;
    auto& seen = served.seen;
    // A first exchange, so that the server's threads have their heaps already.
    ASSERT_TRUE(test::http_exchange(served.port(), post_head("/take", 2, true, false) + "{}"));

    RawConnection connection(served.port());
    const std::size_t before = heap_in_use();
    ASSERT_TRUE(connection.send(post_head("/take", two_mib, true, false) + std::string(1000, 'x')));
    connection.shutdown_write(); // the body ends early: the route is called while it is held
    auto reply = connection.read_reply(10s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "unreadable 0");
    ASSERT_EQ(seen->calls.load(), 2);
    EXPECT_EQ(seen->entered_before_body.load(), 2) << "the route ran before its body was read";
    const std::size_t at_call = seen->heap_at_call.load();
    const std::size_t growth = at_call > before ? at_call - before : 0;
    EXPECT_LT(growth, 512u * 1024u) << "the heap held this much more while 1000 body bytes were in";
}

TEST(RequestBody, ConnectionsDroppingABodyNobodyTookMakeRoomAtTheCap) {
    ServerOptions options;
    options.max_connections = 2;
    Served served(options);
    // Both slots hold a refused request whose body keeps coming: each has its 401, and the server
    // drops what follows for a moment before it closes.
    std::vector<RawConnection> refused;
    for (int i = 0; i < 2; ++i) {
        refused.emplace_back(served.port());
        ASSERT_TRUE(refused.back().send(post_head("/take", two_mib, false, false) + "x"));
        auto reply = refused.back().read_head(10s);
        ASSERT_TRUE(reply) << i;
        EXPECT_EQ(reply->status, 401);
        ASSERT_TRUE(refused.back().send(std::string(1000, 'x')));
    }
    // The reply reaches the client a moment before the server is done with it: wait until no
    // connection holds a request (dropping the rest of a refused body, or gone).
    ASSERT_TRUE(test::eventually([&] {
        return served.served.server().open_connections() ==
               served.served.server().free_connections();
    })) << "open "
        << served.served.server().open_connections() << ", free "
        << served.served.server().free_connections();
    auto paired = test::http_exchange(served.port(), post_head("/take", 2, true, false) + "{}");
    ASSERT_TRUE(paired);
    EXPECT_EQ(paired->status, 200) << "a slot dropping a refused body is no request in progress";
    EXPECT_EQ(paired->body, "complete 2");
}

// Many unpaired clients announcing the largest body and trickling it: each is refused at its
// header and closed, and a paired client is served among them.
TEST(RequestBody, AThousandUnpairedTricklersGetTheirRefusalAndAPairedClientIsServed) {
    ServerOptions options;
    options.max_connections = 1000;
    Served served(options);
    auto& seen = served.seen;
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    ASSERT_GE(limit.rlim_cur, 2200u) << "both ends of 1,000 connections need the descriptors";

    std::vector<RawConnection> tricklers;
    tricklers.reserve(1000);
    for (int i = 0; i < 1000; ++i) {
        tricklers.emplace_back(served.port());
        ASSERT_TRUE(tricklers.back().connected()) << i;
        ASSERT_TRUE(tricklers.back().send(post_head("/take", two_mib, false, false) + "x")) << i;
    }
    int answered = 0;
    const auto until = std::chrono::steady_clock::now() + 30s; // for all of them together
    for (auto& trickler : tricklers) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        auto reply = trickler.read_head(std::max(left, std::chrono::milliseconds(1)));
        answered += reply && reply->status == 401 ? 1 : 0;
    }
    EXPECT_EQ(answered, 1000) << "each header is refused without its body being waited for";
    for (auto& trickler : tricklers) {
        trickler.send("x"); // the next byte; the server may have closed already
    }
    auto paired = test::http_exchange(served.port(), post_head("/take", 2, true, false) + "{}");
    ASSERT_TRUE(paired);
    EXPECT_EQ(paired->status, 200);
    EXPECT_EQ(seen->calls.load(), 1);
}

} // namespace
} // namespace movanith::http
