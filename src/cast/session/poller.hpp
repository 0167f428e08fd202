#pragma once

// The position poller: follows the receiver of the running cast, keeps its HLS session alive,
// stores and saves the position, notices the end of playback and publishes every change. It never
// takes the hub's operation lock; a result gathered for a session that was replaced, stopped or
// ended meanwhile (another device id or session counter) is dropped.

#include "cast/error.hpp"
#include "cast/hub.hpp"
#include "cast/types.hpp"
#include "events/sse_bus.hpp"
#include "library/database.hpp"
#include "util/trigger.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

namespace movanith::session {

struct PollerTiming {
    std::chrono::milliseconds starting{1000}; // playing a movie, no position reported yet
    std::chrono::milliseconds playing{5000};
    std::chrono::milliseconds idle{20000};
    std::chrono::milliseconds failing{30000};   // from the third failed poll in a row
    std::chrono::milliseconds poll_limit{3000}; // one receiver query in total
};

// How long the poller waits before its next cycle.
std::chrono::milliseconds poller_wait(const cast::CastState& state, std::uint32_t failures,
                                      const PollerTiming& timing = {});

struct ReceiverPosition {
    double position_secs = 0.0;
    std::optional<cast::TransportState> state; // nothing when the receiver could not tell
};

// The device's position and transport state by its protocol's query, within `limit` in total:
// a DLNA or AirPlay request still open then is cancelled (its connection closed), a Chromecast
// query gets the limit as its deadline; running out of time is "position poll timed out". A DLNA
// track within 1.5 s of its known, positive duration counts as Stopped.
boost::asio::awaitable<std::expected<ReceiverPosition, cast::CastError>>
query_cast_position(boost::asio::thread_pool& pool, const cast::CastDevice& device,
                    std::chrono::milliseconds limit);

// One cycle; answers the failure count for the next wait (0 unless this poll failed).
boost::asio::awaitable<std::uint32_t>
position_poll_cycle(cast::CastHub& hub, library::LibraryDb& db, events::SseBus& bus,
                    boost::asio::thread_pool& pool, std::uint32_t failures,
                    const PollerTiming& timing = {});

// Waits and polls until `stop` fires (never without one), woken early by the hub's poller
// wake-up. Spawn it; the shared handles and the pool must outlive it.
boost::asio::awaitable<void>
position_poller(std::shared_ptr<cast::CastHub> hub, std::shared_ptr<library::LibraryDb> db,
                std::shared_ptr<events::SseBus> bus, boost::asio::thread_pool& pool,
                std::optional<util::TriggerReceiver> stop = {}, PollerTiming timing = {});

} // namespace movanith::session
