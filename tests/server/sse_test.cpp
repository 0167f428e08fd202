/*
 * Checks the event stream at /api/sse, from the framing of a single event to what a client that
 * reads too slowly receives. Tests talk to a router in this process over raw sockets, publish on
 * the event bus in its state and read the chunks that come out. A stream sees only what is
 * published after it subscribed, so the tests wait for the bus's subscriber count before they
 * publish the events they expect. The same count shows that a closed connection has given up its
 * subscription.
 */
#include "events/sse_bus.hpp"
#include "server/lan_fixture.hpp"
#include "server/sse.hpp"
#include "support/http_client.hpp"
#include "util/json.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace movanith::server {
namespace {

using test::LanRouterFixture;
using test::RawConnection;
using namespace std::chrono_literals;

TEST(SseFrame, PrefixesEveryLine) {
    struct Case {
        std::string text;
        std::string frame;
    };
    // A line feed, a carriage return and the two together each end one line, so "a\r\nb" gives two
    // data lines and not three. Text after the last break counts as a line even when empty, hence
    // the bare "data: " for "a\n". A break passed through without a new prefix would cut the
    // event's text short at the client.
    std::vector<Case> cases = {
        {R"({"type":"refresh"})", "data: {\"type\":\"refresh\"}\n\n"},
        {"", "data: \n\n"},
        {"a\nb", "data: a\ndata: b\n\n"},
        {"a\rb", "data: a\ndata: b\n\n"},
        {"a\r\nb", "data: a\ndata: b\n\n"},
        {"a\n\nb", "data: a\ndata: \ndata: b\n\n"},
        {"a\n", "data: a\ndata: \n\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sse_event_frame(c.text), c.frame);
    }
}

class SseTest : public ::testing::Test {
protected:
    // Opens an event stream with the access cookie and reads its head.
    RawConnection open_stream(int receive_buffer = 0) {
        return open_stream_on(lan, receive_buffer);
    }

    // Takes the router as an argument so that a test can stream from one with its own options.
    // Only the head is consumed, which leaves the first chunk for the caller. The checks are
    // EXPECT because ASSERT cannot be used in a function that returns a value.
    static RawConnection open_stream_on(LanRouterFixture& lan, int receive_buffer = 0) {
        RawConnection connection(lan.port(), "127.0.0.1", receive_buffer);
        EXPECT_TRUE(connection.send("GET /api/sse HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                    "Cookie: movanith_access=" +
                                    lan.control() + "\r\n\r\n"));
        auto head = connection.read_head();
        EXPECT_TRUE(head);
        if (head) {
            EXPECT_EQ(head->status, 200u);
        }
        return connection;
    }

    // Subscribing and unsubscribing happen on the server's side, some time after the client acts,
    // so the count is polled. It must match exactly, and a leftover subscriber fails the test too.
    bool subscribers_become(std::size_t count) {
        return test::eventually([&] { return lan.state.bus->subscriber_count() == count; });
    }

    // The expected text comes from the serializer itself, so tests that use it check framing and
    // order. The literal JSON is pinned down in WritesEachPublishedEventByteForByte.
    static std::string refresh_text(std::int64_t id) {
        auto text =
            events::serialize_sse_event(events::SseRefresh{library::RefreshSummary{{id}, {}, {}}});
        EXPECT_TRUE(text);
        return text.value_or("");
    }

    LanRouterFixture lan; // the 15 s keep-alive, so that none comes in between
};

TEST_F(SseTest, WritesEachPublishedEventByteForByte) {
    events::publish_sse_event(*lan.state.bus,
                              events::SseRefresh{library::RefreshSummary{{1}, {}, {}}});

    RawConnection connection(lan.port());
    // The token travels in an Authorization header here and in a cookie in open_stream_on; both
    // must open the stream.
    ASSERT_TRUE(connection.send("GET /api/sse HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                "Authorization: Bearer " +
                                lan.control() + "\r\n\r\n"));
    auto head = connection.read_head();
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200u);
    EXPECT_EQ(*head->header("Content-Type"), "text/event-stream");
    EXPECT_EQ(*head->header("Cache-Control"), "no-cache");
    // The length of the stream is not known in advance, so it is sent in chunks and has no
    // Content-Length.
    EXPECT_EQ(*head->header("Transfer-Encoding"), "chunked");
    EXPECT_EQ(head->header("Content-Length"), nullptr);
    ASSERT_TRUE(subscribers_become(1));

    events::publish_sse_event(*lan.state.bus,
                              events::SseRefresh{library::RefreshSummary{{2}, {3}, {4, 5}}});
    // The event published before the stream opened never arrives; this one does, as one chunk.
    std::string data =
        "data: {\"type\":\"refresh\",\"added\":[2],\"removed\":[3],\"updated\":[4,5]}"
        "\n\n";
    // A chunk is its size in hex, a line break, the data and another line break. The data here is
    // 68 bytes long, so the size line reads 44.
    std::string size = (std::ostringstream() << std::hex << data.size()).str();
    const std::string chunk = size + "\r\n" + data + "\r\n";
    std::string raw;
    // One read may return only part of the chunk, so the pieces are joined until the expected
    // length is there. Any surplus read along with them makes the comparison below fail.
    EXPECT_TRUE(test::eventually([&] {
        raw += connection.read_raw(10ms);
        return raw.size() >= chunk.size();
    }));
    EXPECT_EQ(raw, chunk);
}

TEST_F(SseTest, SendsTheKeepAliveCommentAfterTheIntervalWithoutEvents) {
    LanRouterOptions options;
    // Far longer than the 200 ms reads below, so that a loaded machine keeps them apart.
    options.sse_keep_alive = 2000ms;
    LanRouterFixture quick(options);
    RawConnection connection = open_stream_on(quick);
    ASSERT_TRUE(test::eventually([&] { return quick.state.bus->subscriber_count() == 1; }));
    EXPECT_EQ(connection.read_raw(200ms), "") << "nothing before the first interval";
    // A line that starts with a colon is a comment in the event stream format, which clients skip.
    // The second one shows that the timer keeps repeating.
    EXPECT_EQ(connection.read_chunk(10s), ":\n\n");
    EXPECT_EQ(connection.read_chunk(10s), ":\n\n");
    // An event restarts the interval: it comes first, the comment only after it.
    events::publish_sse_event(*quick.state.bus,
                              events::SseRefresh{library::RefreshSummary{{7}, {}, {}}});
    EXPECT_EQ(connection.read_chunk(10s), "data: " + refresh_text(7) + "\n\n");
    EXPECT_EQ(connection.read_raw(200ms), "");
    EXPECT_EQ(connection.read_chunk(10s), ":\n\n");
}

TEST_F(SseTest, EveryStreamReceivesTheSameEventsInOrder) {
    RawConnection first = open_stream();
    RawConnection second = open_stream();
    // Both streams must be subscribed before the first event, or the later one could miss it.
    ASSERT_TRUE(subscribers_become(2));
    for (int id = 1; id <= 3; ++id) {
        events::publish_sse_event(*lan.state.bus,
                                  events::SseRefresh{library::RefreshSummary{{id}, {}, {}}});
    }
    for (auto* connection : {&first, &second}) {
        for (int id = 1; id <= 3; ++id) {
            EXPECT_EQ(connection->read_chunk(10s), "data: " + refresh_text(id) + "\n\n");
        }
    }
}

TEST_F(SseTest, ALaggingStreamIsResyncedWithTheCastState) {
    {
        // The braces end the lock before the stream opens, since the server needs this same state
        // to build its resync message.
        auto state = cast::lock_cast_state(*lan.state.hub);
        state->device_id = "dlna:http://tv/desc.xml";
        state->title = "Film";
    }
    // The small receive buffer makes the server's writes stall early.
    RawConnection connection = open_stream(4096);
    ASSERT_TRUE(subscribers_become(1));
    // Far more than the socket buffers and the bus together hold, while the client reads nothing.
    const int total = 600;
    // With 600 events of a little over 100 KiB each, about 61 MB are published.
    const std::string pad(100 * 1024, 'x');
    testing::internal::CaptureStderr();
    for (int i = 0; i < total; ++i) {
        lan.state.bus->publish_text("{\"type\":\"refresh\",\"n\":" + std::to_string(i) +
                                    ",\"pad\":\"" + pad + "\"}");
    }
    // The stream may notice the lag more than once when it drains into the socket buffers while
    // the events are still being published; each resync must account for exactly its own gap.
    std::vector<int> seen;
    // Holds how many events had arrived before the resync message and how many it reported lost,
    // which together place the gap in seen.
    struct Resync {
        std::size_t at;
        std::uint64_t dropped;
    };
    std::vector<Resync> resyncs;
    // A lagging stream loses older events but still gets the newest, so n = 599 has to arrive and
    // ends the loop.
    while (seen.empty() || seen.back() != total - 1) {
        auto chunk = connection.read_chunk(5s);
        ASSERT_TRUE(chunk) << "the stream goes on to the last event";
        ASSERT_TRUE(chunk->starts_with("data: ") && chunk->ends_with("\n\n"));
        // Strips the six characters of "data: " in front and the two line feeds behind, eight in
        // all.
        auto json = util::parse_json_strict(chunk->substr(6, chunk->size() - 8));
        ASSERT_TRUE(json);
        if ((*json)["type"] == "cast") {
            EXPECT_EQ((*json)["resync"], true);
            EXPECT_EQ((*json)["deviceId"], "dlna:http://tv/desc.xml");
            EXPECT_EQ((*json)["title"], "Film");
            auto dropped = (*json)["dropped"].get<std::uint64_t>();
            EXPECT_GT(dropped, 0u);
            resyncs.push_back({seen.size(), dropped});
            continue;
        }
        seen.push_back((*json)["n"].get<int>());
    }
    std::string lines = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(resyncs.empty());
    std::uint64_t dropped_total = 0;
    std::string expected_lines;
    for (const auto& r : resyncs) {
        dropped_total += r.dropped;
        expected_lines +=
            "sse: subscriber dropped " + std::to_string(r.dropped) + " frames; resyncing\n";
    }
    // Between resyncs the events arrive as unbroken runs; each gap is what its resync reported.
    std::size_t next_resync = 0;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        std::uint64_t gap = 0;
        // Two resyncs can come with no event between them and then share one position, so their
        // counts are added up.
        while (next_resync < resyncs.size() && resyncs[next_resync].at == i) {
            gap += resyncs[next_resync++].dropped;
        }
        // If 2 is followed by 10, the gap is 10 - 2 - 1 = 7, which the resync must have reported.
        // Starting from -1 lets the same sum cover events lost before the first arrival.
        int previous = i == 0 ? -1 : seen[i - 1];
        EXPECT_EQ(static_cast<std::uint64_t>(seen[i] - previous - 1), gap) << "at " << i;
    }
    // Each published event has either arrived or been counted as dropped.
    EXPECT_EQ(seen.size() + dropped_total, static_cast<std::size_t>(total));
    EXPECT_EQ(lines, expected_lines);
}

TEST_F(SseTest, TheSubscriptionEndsWithTheConnection) {
    LanRouterFixture slow; // the default 15 s keep-alive: only the disconnect can end it
    RawConnection connection(slow.port());
    ASSERT_TRUE(connection.send("GET /api/sse?desktop=" + slow.desktop() +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    ASSERT_TRUE(connection.read_head());
    ASSERT_TRUE(test::eventually([&] { return slow.state.bus->subscriber_count() == 1; }));
    connection.close();
    EXPECT_TRUE(test::eventually([&] { return slow.state.bus->subscriber_count() == 0; }));
    // The server must let go of the socket as well, not just of the subscription.
    EXPECT_TRUE(test::eventually([&] { return slow.served.server().open_connections() == 0; }));
}

TEST_F(SseTest, HeadAnswersTheHeadAndHoldsNoSubscription) {
    RawConnection connection(lan.port());
    ASSERT_TRUE(connection.send("HEAD /api/sse HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: "
                                "movanith_access=" +
                                lan.control() + "\r\n\r\n"));
    auto head = connection.read_reply(10s, true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200u);
    EXPECT_EQ(*head->header("Content-Type"), "text/event-stream");
    EXPECT_TRUE(subscribers_become(0));
    // Bytes after the head, even an empty closing chunk, would be taken for the start of the next
    // reply on this connection.
    EXPECT_EQ(connection.read_raw(100ms), "");
}

} // namespace
} // namespace movanith::server
