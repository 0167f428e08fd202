#pragma once

// The event bus of the desktop window and the phone pages: every change of the cast state or of
// the movie list is published once as a compact JSON text, shared by every open event stream.
// Events are not kept for later streams.

#include "cast/types.hpp"
#include "library/refresh.hpp"
#include "platform/app_events.hpp"
#include "util/error.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace movanith::util {
class Broadcast;
class BroadcastSubscriber;
} // namespace movanith::util

namespace movanith::events {

inline constexpr std::size_t sse_bus_capacity = 256;

// The sending end of one broadcast channel of JSON texts. It starts without subscribers; each
// event stream subscribes for its own lifetime and sees what is published from then on, losing
// the oldest when it falls more than 256 messages behind. Publishing never waits for anyone.
class SseBus {
public:
    SseBus();
    ~SseBus();
    SseBus(const SseBus&) = delete;
    SseBus& operator=(const SseBus&) = delete;

    // Offers one text to every current subscriber; without subscribers it is dropped. Answers
    // the number of subscribers it reached.
    std::size_t publish_text(std::string text);

    // The receiving side lives in util/broadcast.hpp, which the event stream includes.
    util::BroadcastSubscriber subscribe();

    std::size_t subscriber_count() const;

private:
    std::unique_ptr<util::Broadcast> channel_;
};

// "type" "refresh" followed by the summary's keys.
struct SseRefresh {
    library::RefreshSummary summary;
};

// "type" "cast" followed by the state's keys.
struct SseCast {
    cast::CastState state;
};

// "type" "cast", the state's keys, "resync" true and "dropped". Never published on the bus; the
// event stream writes it only into a stream that lost messages.
struct CastResync {
    cast::CastState state;
    std::uint64_t dropped = 0;
};

using SseEvent = std::variant<SseRefresh, SseCast, CastResync>;

// The compact JSON text (no line breaks) with "type" as first key.
util::Result<std::string> serialize_sse_event(const SseEvent& event);

// Serialises once and offers the text to every subscriber; a text that cannot be made is dropped
// without a word, as is one nobody listens to.
void publish_sse_event(SseBus& bus, const SseEvent& event);

void publish_cast_state(SseBus& bus, const cast::CastState& state);

// Nothing for an empty list. Otherwise a "refresh" with empty "added" and "removed" and the ids
// as "updated", first on the bus, then as the desktop event "library:refresh" (whose failure is
// ignored).
void publish_movies_updated(SseBus& bus, platform::AppEvents& events,
                            const std::vector<std::int64_t>& movie_ids);

} // namespace movanith::events
