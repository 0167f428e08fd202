/*
 * Checks how refresh and cast events become JSON text and how the bus hands that text to its
 * streams. The publish functions put an event's text on an SseBus, and each subscriber then reads
 * its own sequence with try_receive. A read yields nothing, a message, or a lag notice carrying
 * the number of messages lost. A stream sees only what is published after it subscribes, so the
 * bus tests subscribe first and each build a bus of their own.
 */
#include "events/sse_bus.hpp"
#include "support/recording_events.hpp"
#include "util/broadcast.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>

using namespace movanith;
using events::CastResync;
using events::SseCast;
using events::SseRefresh;

namespace {

// Consumes one item. An empty queue and a lag notice both give the same placeholder, which is not
// JSON, so a comparison with expected text fails instead of dereferencing a missing message.
std::string next_text(util::BroadcastSubscriber& subscriber) {
    auto item = subscriber.try_receive();
    if (!item || !std::holds_alternative<util::BroadcastMessage>(*item)) {
        return "<no message>";
    }
    return *std::get<util::BroadcastMessage>(*item);
}

// Has neither braces nor a trailing comma, so a case can put the type before it and the resync
// fields after it.
const char* const initial_state_keys =
    R"("deviceId":null,"deviceName":null,"movieId":null,"episode":0,"title":null,)"
    R"("playing":false,"positionSecs":0.0,"volume":1.0,"mode":null,"streamError":null)";

} // namespace

TEST(SseEvent, EachShapeIsOneCompactObjectWithTypeFirst) {
    library::RefreshSummary summary{{1, 2}, {3}, {}};
    struct Case {
        events::SseEvent event;
        std::string json;
    };
    const Case cases[] = {
        {SseRefresh{summary}, R"({"type":"refresh","added":[1,2],"removed":[3],"updated":[]})"},
        {SseCast{cast::initial_cast_state()},
         std::string(R"({"type":"cast",)") + initial_state_keys + "}"},
        {CastResync{cast::initial_cast_state(), 44}, std::string(R"({"type":"cast",)") +
                                                         initial_state_keys +
                                                         R"(,"resync":true,"dropped":44})"},
    };
    for (const Case& c : cases) {
        auto text = events::serialize_sse_event(c.event);
        // Stops the test here, since the next line dereferences the text.
        ASSERT_TRUE(text.has_value());
        EXPECT_EQ(*text, c.json);
    }
}

TEST(SseBus, PublishingWithoutStreamsDoesNothing) {
    events::SseBus bus;
    EXPECT_EQ(bus.subscriber_count(), 0u);
    events::publish_cast_state(bus, cast::initial_cast_state());
    auto late = bus.subscribe();
    EXPECT_FALSE(late.try_receive().has_value()); // nothing was kept for it
}

TEST(SseBus, EveryStreamGetsTheSameTextInPublishingOrder) {
    events::SseBus bus;
    auto a = bus.subscribe();
    auto b = bus.subscribe();
    cast::CastState playing;
    playing.movie_id = 3;
    playing.playing = true;
    events::publish_cast_state(bus, playing);
    events::publish_sse_event(bus, SseRefresh{library::RefreshSummary{{8}, {}, {}}});

    auto first_a = a.try_receive();
    auto first_b = b.try_receive();
    ASSERT_TRUE(first_a && std::holds_alternative<util::BroadcastMessage>(*first_a));
    ASSERT_TRUE(first_b && std::holds_alternative<util::BroadcastMessage>(*first_b));
    // Serialised once: both streams hold the very same text.
    EXPECT_EQ(std::get<util::BroadcastMessage>(*first_a).get(),
              std::get<util::BroadcastMessage>(*first_b).get());
    EXPECT_EQ(*std::get<util::BroadcastMessage>(*first_a),
              *events::serialize_sse_event(SseCast{playing}));
    // The cast message was already taken from both streams above, so the refresh must be next on
    // each.
    for (auto* sub : {&a, &b}) {
        EXPECT_EQ(next_text(*sub), R"({"type":"refresh","added":[8],"removed":[],"updated":[]})");
    }
}

TEST(SseBus, AStalledStreamLosesTheOldestAndLearnsHowMany) {
    events::SseBus bus;
    auto stalled = bus.subscribe();
    // The episode number marks each message's place: with 256 kept out of 300, episodes 0 to 43
    // are lost, which makes 44 dropped and episode 44 the oldest left.
    for (int i = 0; i < 300; ++i) {
        cast::CastState state;
        state.episode = i;
        events::publish_cast_state(bus, state);
    }
    auto lag = stalled.try_receive();
    ASSERT_TRUE(lag && std::holds_alternative<util::BroadcastLagged>(*lag));
    EXPECT_EQ(std::get<util::BroadcastLagged>(*lag).dropped, 44u);
    cast::CastState oldest_kept;
    oldest_kept.episode = 44;
    EXPECT_EQ(next_text(stalled), *events::serialize_sse_event(SseCast{oldest_kept}));
    // Starts at 1 because next_text has already taken episode 44; the loop then counts episodes 45
    // to 299, 255 more.
    int rest = 1;
    while (stalled.try_receive()) {
        ++rest;
    }
    EXPECT_EQ(rest, 256);
}

TEST(SseBus, MoviesUpdatedGoesToTheBusThenTheDesktop) {
    events::SseBus bus;
    test::RecordingEvents events;
    auto stream = bus.subscribe();

    // An empty id list must reach neither the stream nor the desktop.
    events::publish_movies_updated(bus, events, {});
    EXPECT_FALSE(stream.try_receive().has_value());
    EXPECT_TRUE(events.events().empty());

    events::publish_movies_updated(bus, events, {5, 7});
    // The stream's text carries a type field, while the desktop payload below lacks it because the
    // event name tells the kind.
    EXPECT_EQ(next_text(stream), R"({"type":"refresh","added":[],"removed":[],"updated":[5,7]})");
    auto emitted = events.events();
    ASSERT_EQ(emitted.size(), 1u);
    EXPECT_EQ(emitted[0].name, "library:refresh");
    EXPECT_EQ(util::json_text(emitted[0].payload), R"({"added":[],"removed":[],"updated":[5,7]})");

    events.refuse_all(true); // a failed emission changes nothing for the streams
    events::publish_movies_updated(bus, events, {9});
    EXPECT_EQ(next_text(stream), R"({"type":"refresh","added":[],"removed":[],"updated":[9]})");
}
