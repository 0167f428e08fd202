/*
 * Carries out device selection, playback controls and discovery against the hub. Select and
 * control copy the device out of the table, wait for the operation lock, talk to the receiver,
 * then change the state under its short lock and publish a copy after releasing it. The session
 * counter marks a replaced or ended session, the control counter any change a running poll may
 * have missed. Stopping the previous receiver, saving progress and touching the HLS session are
 * separate steps that leave locking or publishing to their callers.
 */
#include "cast/session/controls.hpp"

#include "cast/discovery/discover.hpp"
#include "cast/receiver.hpp"
#include "library/movies.hpp"
#include "media/transcode/hls_error.hpp"
#include "media/transcode/hls_session.hpp"
#include "util/log.hpp"
#include "util/run_blocking.hpp"
#include "util/text.hpp"

#include <algorithm>
#include <optional>
#include <utility>

namespace movanith::session {

namespace {

// Values copied out of the state before Stop clears it, so that they can be written to the
// database after the state lock is released.
struct RememberedProgress {
    std::int64_t movie_id = 0;
    std::int64_t episode = 0;
    double position_secs = 0.0;
};

// Seek and volume values are passed on as they came. Stop shares the final return, which also
// gives the switch a result for a kind outside the enumeration.
cast::ReceiverCommand receiver_command_for(const cast::CastAction& action) {
    switch (action.kind) {
    case cast::CastActionKind::Pause:
        return cast::ReceiverCommand::pause();
    case cast::CastActionKind::Stop:
        break; // through stop_receiver
    case cast::CastActionKind::Seek:
        return cast::ReceiverCommand::seek(action.value);
    case cast::CastActionKind::Volume:
        return cast::ReceiverCommand::volume(action.value);
    }
    return cast::ReceiverCommand::stop();
}

// Applies a control the receiver accepted; for Stop, answers what is to be saved.
std::optional<RememberedProgress> apply_action(cast::CastHub& hub, cast::CastState& state,
                                               const cast::CastAction& action) {
    switch (action.kind) {
    case cast::CastActionKind::Pause:
        state.playing = false;
        return std::nullopt;
    case cast::CastActionKind::Seek:
        state.position_secs = action.value;
        return std::nullopt;
    case cast::CastActionKind::Volume:
        // The stored volume stays within 0 to 1: a control of 1.4 is recorded as 1.0, one of -0.2
        // as 0.0.
        state.volume = std::clamp(action.value, 0.0, 1.0);
        return std::nullopt;
    case cast::CastActionKind::Stop: {
        std::optional<RememberedProgress> remembered;
        // This must come before the reset below, which clears the movie, episode and position.
        // Without a movie there is nothing to save and the result stays empty.
        if (state.movie_id) {
            remembered = RememberedProgress{*state.movie_id, state.episode, state.position_secs};
        }
        // Ends the session for controls still waiting for the operation lock: they hold the older
        // count and will answer sessionChanged.
        hub.session_counter.fetch_add(1);
        const double volume = state.volume;
        state = cast::initial_cast_state();
        state.volume = volume;
        return remembered;
    }
    }
    return std::nullopt;
}

} // namespace

boost::asio::awaitable<std::expected<void, cast::CastError>>
stop_receiver(boost::asio::thread_pool& pool, const cast::CastDevice& device) {
    co_return co_await cast::receiver_action(pool, device, cast::ReceiverCommand::stop());
}

// Call this with the operation lock held and before the state is given its new device, because the
// old device is read from the state. The answer says whether another session was there to replace,
// not whether its receiver obeyed.
boost::asio::awaitable<bool> stop_previous_receiver(cast::CastHub& hub,
                                                    boost::asio::thread_pool& pool,
                                                    std::string_view device_id) {
    std::optional<std::string> previous;
    {
        auto state = cast::lock_cast_state(hub);
        // A paused cast also counts as running, since it keeps its movie id while `playing` is
        // false.
        const bool running = state->playing || state->movie_id.has_value();
        if (running && state->device_id && *state->device_id != device_id) {
            previous = *state->device_id;
        }
    }
    if (!previous) {
        co_return false;
    }
    // The state guard is gone by now, which the lock order demands, because this lookup takes the
    // device-table lock.
    auto device = cast::find_cast_device(hub, *previous);
    if (!device) {
        util::log_line("previous cast receiver unknown: " +
                       util::escape_controls(cast::cast_error_message(device.error())));
        // The old session is still to be replaced although no Stop could be sent, for example when
        // a later discovery no longer lists the device.
        co_return true;
    }
    auto stopped = co_await stop_receiver(pool, *device);
    if (!stopped) {
        util::log_line("could not stop the previous cast receiver: " +
                       util::escape_controls(cast::cast_error_message(stopped.error())));
    }
    co_return true;
}

boost::asio::awaitable<cast::CastResult> select_cast_device(cast::CastHub& hub, events::SseBus& bus,
                                                            boost::asio::thread_pool& pool,
                                                            std::string_view device_id) {
    auto device = cast::find_cast_device(hub, device_id);
    if (!device) {
        co_return std::unexpected(device.error());
    }
    auto operation = co_await cast::lock_cast_hub(hub);
    if (!operation) {
        co_return std::unexpected(cast::lock_wait_cancelled());
    }
    const bool stopped_other = co_await stop_previous_receiver(hub, pool, device->id);
    cast::CastState copy;
    {
        auto state = cast::lock_cast_state(hub);
        if (stopped_other) {
            // Only a session displaced from another device advances this counter here; the control
            // counter below advances on every select.
            hub.session_counter.fetch_add(1);
        }
        state->device_id = device->id;
        state->device_name = device->name;
        state->movie_id.reset();
        state->title.reset();
        state->mode.reset();
        state->hls_session_id.reset();
        state->stream_error.reset();
        state->playing = false;
        state->position_secs = 0.0;
        hub.control_counter.fetch_add(1);
        // Copied under the same lock as the writes, so the published state is exactly what this
        // select produced.
        copy = cast::clone_cast_state(*state);
    }
    events::publish_cast_state(bus, copy);
    co_return copy;
}

boost::asio::awaitable<cast::CastResult>
cast_control(cast::CastHub& hub, library::LibraryDb& db, events::SseBus& bus,
             boost::asio::thread_pool& pool, std::string_view device_id, cast::CastAction action) {
    auto device = cast::find_cast_device(hub, device_id);
    if (!device) {
        co_return std::unexpected(device.error());
    }
    // Read before waiting, so that a play or stop that runs while this control waits is noticed.
    const std::uint64_t counter = hub.session_counter.load();
    auto operation = co_await cast::lock_cast_hub(hub);
    if (!operation) {
        co_return std::unexpected(cast::lock_wait_cancelled());
    }
    {
        auto state = cast::lock_cast_state(hub);
        // With the operation lock held, no other select, control or play can change the session
        // until this one ends. If a play ahead in the queue moved the counter from 4 to 5, a
        // control that read 4 stops here before anything is sent. A state without a device fails
        // the comparison as well.
        if (state->device_id != device->id || hub.session_counter.load() != counter) {
            co_return std::unexpected(cast::CastError::session_changed());
        }
    }
    std::expected<void, cast::CastError> sent;
    if (action.kind == cast::CastActionKind::Stop) {
        sent = co_await stop_receiver(pool, *device);
    } else {
        sent = co_await cast::receiver_action(pool, *device, receiver_command_for(action));
    }
    if (!sent) {
        // Leaving here keeps the state and both counters untouched, so they go on describing what
        // the receiver last accepted.
        co_return std::unexpected(sent.error());
    }
    std::optional<RememberedProgress> to_save;
    cast::CastState copy;
    {
        auto state = cast::lock_cast_state(hub);
        to_save = apply_action(hub, *state, action);
        hub.control_counter.fetch_add(1);
        copy = cast::clone_cast_state(*state);
    }
    // The write waits for the blocking pool, so it runs after the state lock is released. The
    // publish follows it even when the write failed, as that is only logged.
    if (to_save) {
        co_await save_cast_progress(pool, db, to_save->movie_id, to_save->episode,
                                    to_save->position_secs);
    }
    events::publish_cast_state(bus, copy);
    co_return copy;
}

boost::asio::awaitable<std::vector<cast::CastDevice>>
discover_cast_devices(cast::CastHub& hub, boost::asio::thread_pool& pool,
                      std::chrono::milliseconds window) {
    std::vector<cast::CastDevice> found = co_await discovery::discover_receivers(pool, window);
    // Until this point lookups still use the previous table. The search result replaces it whole,
    // so finding nothing leaves an empty table and later lookups fail.
    replace_device_table(hub, found);
    co_return found;
}

// One lock covers both the clearing and the filling, so no lookup sees a half-filled table. The
// devices are copied, which leaves the caller's list intact.
void replace_device_table(cast::CastHub& hub, const std::vector<cast::CastDevice>& devices) {
    auto table = cast::lock_device_table(hub);
    table->clear();
    for (const cast::CastDevice& device : devices) {
        (*table)[device.id] = cast::clone_cast_device(device);
    }
}

bool report_cast_stream_position(cast::CastState& state, double position_secs) {
    if (!state.hls_session_id) {
        return false;
    }
    // A seek below 0 is stored as given, but the session refuses negative positions, which
    // would end a healthy cast with a stream error.
    auto touched =
        transcode::touch_hls_session(*state.hls_session_id, std::max(position_secs, 0.0));
    if (touched) {
        return false;
    }
    state.playing = false;
    state.stream_error = transcode::hls_error_message(touched.error());
    // With the session id gone, the next call returns false at the top, so one refusal is reported
    // once. The error text stays in the state and makes a later play start the stream again
    // instead of resuming it.
    state.hls_session_id.reset();
    return true;
}

boost::asio::awaitable<void> save_cast_progress(boost::asio::thread_pool& pool,
                                                library::LibraryDb& db, std::int64_t movie_id,
                                                std::int64_t episode, double position_secs) {
    // The reference to the database stays valid because this coroutine waits for the job to
    // finish.
    auto save = [&db, movie_id, episode, position_secs] {
        library::save_cast_progress(db, movie_id, episode, position_secs);
    };
    auto ran = co_await util::run_blocking(pool, std::move(save));
    if (!ran) {
        util::log_line("cast progress write failed: " + ran.error().message);
    }
}

} // namespace movanith::session
