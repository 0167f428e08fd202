#pragma once

// The operations that act on receivers through the hub: choosing the device, the controls of the
// running cast (pause, stop, seek, volume), stopping the receiver of a replaced session, keeping
// an HLS cast's session alive, and saving the resume position of a cast. Select, control and play
// hold the hub's operation lock for their whole run; the state lock only around their reads and
// writes, never across a receiver call, a database write or a publish.
//
// The arguments are borrowed until the returned awaitable completes: await it directly. Nothing
// here takes a parameter that needs destroying, since g++ 12 destroys the temporaries of a
// co_await expression twice.

#include "cast/error.hpp"
#include "cast/hub.hpp"
#include "cast/types.hpp"
#include "events/sse_bus.hpp"
#include "library/database.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

namespace movanith::session {

// Makes the device the session's device with nothing loaded. A session still playing on another
// device is stopped there first (and the session counter advanced). `episode` and `volume` stay;
// an old HLS session is left to its idle end.
boost::asio::awaitable<cast::CastResult> select_cast_device(cast::CastHub& hub, events::SseBus& bus,
                                                            boost::asio::thread_pool& pool,
                                                            std::string_view device_id);

// Applies the control to the session's receiver, then to the state. Fails with sessionChanged
// (and sends nothing) when `device_id` is not the session's device or the session was replaced
// while this control waited for the lock; a receiver failure changes and publishes nothing. Stop
// resets everything but `volume` and saves the stored position when a movie was set.
boost::asio::awaitable<cast::CastResult>
cast_control(cast::CastHub& hub, library::LibraryDb& db, events::SseBus& bus,
             boost::asio::thread_pool& pool, std::string_view device_id, cast::CastAction action);

// Stop through the receiver actions.
boost::asio::awaitable<std::expected<void, cast::CastError>>
stop_receiver(boost::asio::thread_pool& pool, const cast::CastDevice& device);

// True when a session (playing or with a movie) runs on another device than `device_id`; that
// receiver is then sent Stop. Never fails: an unknown or refusing receiver is reported on
// standard error only.
boost::asio::awaitable<bool> stop_previous_receiver(cast::CastHub& hub,
                                                    boost::asio::thread_pool& pool,
                                                    std::string_view device_id);

// Searches the network for `window` without holding any hub lock, then makes the finds the device
// table (in order; of equal ids the later wins) and answers them as found, repeats kept.
boost::asio::awaitable<std::vector<cast::CastDevice>>
discover_cast_devices(cast::CastHub& hub, boost::asio::thread_pool& pool,
                      std::chrono::milliseconds window);

// The device table emptied, then filled with `devices` in order.
void replace_device_table(cast::CastHub& hub, const std::vector<cast::CastDevice>& devices);

// Called with the state locked: touches the cast's HLS session at `position_secs` (a negative
// position as 0). True when the session refused it: the state then stops playing, carries the
// refusal's text as `streamError` and forgets the session; the caller advances the counter and
// publishes.
bool report_cast_stream_position(cast::CastState& state, double position_secs);

// The resume position of a cast, written on the blocking pool (the database lock is never taken
// on an io thread). Failures are reported on standard error only.
boost::asio::awaitable<void> save_cast_progress(boost::asio::thread_pool& pool,
                                                library::LibraryDb& db, std::int64_t movie_id,
                                                std::int64_t episode, double position_secs);

} // namespace movanith::session
