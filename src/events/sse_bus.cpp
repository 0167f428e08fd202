/*
 * Turns cast-state and movie-list changes into JSON texts and fans them out over a broadcast
 * channel. The publish functions wrap their data in an SseEvent, serialize_sse_event makes the
 * text, and publish_text hands it to the channel as a shared, immutable string. A serialisation
 * failure ends in publish_sse_event and does not reach its callers.
 */
#include "events/sse_bus.hpp"

#include "util/broadcast.hpp"
#include "util/json.hpp"

#include <exception>
#include <utility>

namespace movanith::events {

SseBus::SseBus() : channel_(std::make_unique<util::Broadcast>(sse_bus_capacity)) {}

// Defined here because unique_ptr needs the complete Broadcast type to destroy it, and the header
// only declares that type.
SseBus::~SseBus() = default;

std::size_t SseBus::publish_text(std::string text) {
    return channel_->publish(std::make_shared<const std::string>(std::move(text)));
}

util::BroadcastSubscriber SseBus::subscribe() {
    return channel_->subscribe();
}

std::size_t SseBus::subscriber_count() const {
    return channel_->subscriber_count();
}

namespace {

// "type" first, then every key of `body` in its order.
util::Json typed(std::string_view type, const util::Json& body) {
    util::Json json = util::Json::object();
    json["type"] = std::string(type);
    // A body key named "type" would overwrite the value set above.
    for (const auto& [key, value] : body.items()) {
        json[key] = value;
    }
    return json;
}

util::Json event_json(const SseEvent& event) {
    if (const auto* refresh = std::get_if<SseRefresh>(&event)) {
        return typed("refresh", library::serialize_refresh_summary(refresh->summary));
    }
    if (const auto* cast = std::get_if<SseCast>(&event)) {
        return typed("cast", cast::serialize_cast_state_ipc(cast->state));
    }
    // Only CastResync is left here; a variant without a value makes std::get throw, which
    // serialize_sse_event turns into an error.
    const auto& resync = std::get<CastResync>(event);
    util::Json json = typed("cast", cast::serialize_cast_state_ipc(resync.state));
    json["resync"] = true;
    json["dropped"] = resync.dropped;
    return json;
}

} // namespace

util::Result<std::string> serialize_sse_event(const SseEvent& event) {
    try {
        return util::json_text(event_json(event));
    } catch (const std::exception& e) {
        return util::fail(std::string("serialize event: ") + e.what());
    }
}

void publish_sse_event(SseBus& bus, const SseEvent& event) {
    auto text = serialize_sse_event(event);
    if (!text) {
        return;
    }
    bus.publish_text(std::move(*text));
}

void publish_cast_state(SseBus& bus, const cast::CastState& state) {
    publish_sse_event(bus, SseCast{cast::clone_cast_state(state)});
}

void publish_movies_updated(SseBus& bus, platform::AppEvents& events,
                            const std::vector<std::int64_t>& movie_ids) {
    if (movie_ids.empty()) {
        return;
    }
    library::RefreshSummary summary;
    summary.updated = movie_ids;
    // The event takes a copy of the summary, because the desktop event below still needs it.
    publish_sse_event(bus, SseRefresh{summary});
    (void)library::emit_library_refresh(events, summary);
}

} // namespace movanith::events
