#include "cast/session/poller.hpp"

#include "cast/address.hpp"
#include "cast/airplay/control.hpp"
#include "cast/chromecast/command.hpp"
#include "cast/chromecast/control.hpp"
#include "cast/dlna/control.hpp"
#include "cast/session/controls.hpp"
#include "util/log.hpp"
#include "util/numbers.hpp"
#include "util/run_blocking.hpp"
#include "util/text.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cmath>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace movanith::session {

namespace {

using namespace boost::asio::experimental::awaitable_operators;
using Query = std::expected<ReceiverPosition, cast::CastError>;

constexpr double end_margin_secs = 1.5;
constexpr double stored_move_secs = 1.0;

cast::CastError poll_timed_out() {
    return cast::CastError::protocol("position poll timed out");
}

// The query, or the time-out once `limit` passed; the losing query is cancelled.
boost::asio::awaitable<Query> within(boost::asio::awaitable<Query> query,
                                     std::chrono::milliseconds limit) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
    auto raced = co_await (std::move(query) || timer.async_wait(boost::asio::use_awaitable));
    if (raced.index() == 1) {
        co_return std::unexpected(poll_timed_out());
    }
    co_return std::move(std::get<0>(raced));
}

boost::asio::awaitable<Query> dlna_position(const cast::CastDevice& device) {
    auto status = co_await dlna::dlna_receiver_status(device);
    if (!status) {
        co_return std::unexpected(status.error());
    }
    ReceiverPosition polled{status->position_secs, status->state};
    if (status->duration_secs && *status->duration_secs > 0 &&
        status->position_secs >= *status->duration_secs - end_margin_secs) {
        polled.state = cast::TransportState::Stopped;
    }
    co_return polled;
}

boost::asio::awaitable<Query> airplay_position(cast::HostPort address) {
    auto query = airplay::airplay_playback_info(address.host, address.port);
    auto info = co_await std::move(query);
    if (!info) {
        co_return std::unexpected(info.error());
    }
    co_return ReceiverPosition{info->position_secs, info->state};
}

// What `task` returned on `pool`, or nothing once `limit` passed. Unlike a race against
// run_blocking, the wait ends at the limit even while every worker is busy and the task has not
// started: the task then runs later and what it returns is dropped, without touching the
// waiter's executor, which may be gone by then.
template <class Task>
boost::asio::awaitable<std::optional<util::Result<std::invoke_result_t<Task&>>>>
run_blocking_within(boost::asio::thread_pool& pool, std::chrono::milliseconds limit, Task task) {
    using Value = util::Result<std::invoke_result_t<Task&>>;
    using Channel =
        boost::asio::experimental::concurrent_channel<void(boost::system::error_code, Value)>;
    // The channel lives on the waiter's side: made and destroyed by it, and sent to only while
    // it is still there.
    struct Delivery {
        std::mutex mutex; // guards `channel`
        std::optional<Channel> channel;
    };
    auto delivery = std::make_shared<Delivery>();
    delivery->channel.emplace(co_await boost::asio::this_coro::executor, 1);
    boost::asio::post(pool, [delivery, task = std::move(task)]() mutable {
        Value value = util::detail::invoke_catching<std::invoke_result_t<Task&>>(task);
        std::lock_guard lock(delivery->mutex);
        if (delivery->channel) {
            delivery->channel->try_send(boost::system::error_code{}, std::move(value));
        }
    });
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
    auto raced = co_await (delivery->channel->async_receive(boost::asio::use_awaitable) ||
                           timer.async_wait(boost::asio::use_awaitable));
    {
        std::lock_guard lock(delivery->mutex);
        delivery->channel.reset();
    }
    if (raced.index() == 1) {
        co_return std::nullopt;
    }
    co_return std::move(std::get<0>(raced));
}

boost::asio::awaitable<Query> chromecast_position(boost::asio::thread_pool& pool,
                                                  cast::HostPort address,
                                                  std::chrono::milliseconds limit) {
    // A blocking operation cannot be cancelled: it is given the limit as its deadline instead,
    // counted from now so that a wait for a worker is part of it, and the poll stops waiting at
    // the limit even when no worker has taken the operation up.
    const auto timing = chromecast::chromecast_timing(limit);
    auto status_task = [address, timing] {
        return chromecast::chromecast_status(address.host, address.port, timing);
    };
    auto status = co_await run_blocking_within(pool, limit, std::move(status_task));
    if (!status) {
        co_return std::unexpected(poll_timed_out());
    }
    if (!*status) {
        co_return std::unexpected(chromecast::chromecast_task_error(status->error()));
    }
    if (!**status) {
        // The operation keeps the end of its deadline for closing the channel: a step that
        // failed in that window ran out of time.
        if (chromecast::Clock::now() >= timing.deadline - timing.close) {
            co_return std::unexpected(poll_timed_out());
        }
        co_return std::unexpected((*status)->error());
    }
    const auto state =
        (**status)->playing ? cast::TransportState::Playing : cast::TransportState::Paused;
    co_return ReceiverPosition{(**status)->position_secs, state};
}

struct ToSave {
    std::int64_t movie_id = 0;
    std::int64_t episode = 0;
    double position_secs = 0.0;
};

// Applies a poll result to the locked state; true when it changed.
bool apply_poll(cast::CastHub& hub, cast::CastState& state, const ReceiverPosition& polled,
                std::optional<ToSave>& to_save) {
    if (polled.state == cast::TransportState::Stopped) {
        if (state.movie_id) {
            const double position =
                polled.position_secs > 0 ? polled.position_secs : state.position_secs;
            to_save = ToSave{*state.movie_id, state.episode, position};
        }
        cast::CastState ended = cast::initial_cast_state();
        ended.device_id = std::move(state.device_id);
        ended.device_name = std::move(state.device_name);
        ended.volume = state.volume;
        state = std::move(ended);
        hub.session_counter.fetch_add(1);
        return true;
    }
    bool changed = false;
    if (std::abs(polled.position_secs - state.position_secs) > stored_move_secs) {
        state.position_secs = polled.position_secs;
        if (state.movie_id) {
            to_save = ToSave{*state.movie_id, state.episode, polled.position_secs};
        }
        changed = true;
    }
    if (polled.state) {
        const bool playing = *polled.state == cast::TransportState::Playing;
        if (state.playing != playing) {
            state.playing = playing;
            changed = true;
        }
    }
    return changed;
}

// Under the state lock: a refused HLS stream ends the session's playback there and then.
bool end_refused_stream(cast::CastHub& hub, events::SseBus& bus, cast::CastState& state,
                        double position_secs) {
    if (!report_cast_stream_position(state, position_secs)) {
        return false;
    }
    hub.session_counter.fetch_add(1);
    events::publish_cast_state(bus, state);
    return true;
}

} // namespace

std::chrono::milliseconds poller_wait(const cast::CastState& state, std::uint32_t failures,
                                      const PollerTiming& timing) {
    if (failures >= 3) {
        return timing.failing;
    }
    if (state.playing && state.movie_id && state.position_secs <= 0) {
        return timing.starting;
    }
    return state.playing ? timing.playing : timing.idle;
}

boost::asio::awaitable<std::expected<ReceiverPosition, cast::CastError>>
query_cast_position(boost::asio::thread_pool& pool, const cast::CastDevice& device,
                    std::chrono::milliseconds limit) {
    // Each query is made before it is awaited: g++ 12 destroys the temporaries of a co_await
    // expression twice.
    if (device.protocol == cast::CastProtocol::Dlna) {
        auto bounded = within(dlna_position(device), limit);
        co_return co_await std::move(bounded);
    }
    auto address = cast::parse_device_address(device);
    if (!address) {
        co_return std::unexpected(address.error());
    }
    if (device.protocol == cast::CastProtocol::AirPlay) {
        auto bounded = within(airplay_position(std::move(*address)), limit);
        co_return co_await std::move(bounded);
    }
    auto query = chromecast_position(pool, std::move(*address), limit);
    co_return co_await std::move(query);
}

boost::asio::awaitable<std::uint32_t>
position_poll_cycle(cast::CastHub& hub, library::LibraryDb& db, events::SseBus& bus,
                    boost::asio::thread_pool& pool, std::uint32_t failures,
                    const PollerTiming& timing) {
    std::string device_id;
    std::uint64_t counter = 0;
    std::uint64_t controls = 0;
    {
        auto state = cast::lock_cast_state(hub);
        if (end_refused_stream(hub, bus, *state, state->position_secs)) {
            co_return 0;
        }
        const bool pollable = !state->stream_error && (state->playing || state->movie_id) &&
                              state->device_id.has_value();
        if (!pollable) {
            co_return 0;
        }
        device_id = *state->device_id;
        counter = hub.session_counter.load();
        controls = hub.control_counter.load();
    }
    auto device = cast::find_cast_device(hub, device_id);
    if (!device) {
        co_return 0; // vanished from the table: nothing to follow, no failure
    }
    auto polled = co_await query_cast_position(pool, *device, timing.poll_limit);
    if (!polled) {
        ++failures;
        // The text may carry what the receiver sent.
        util::log_line("cast position poll failed (" + util::format_uint(failures) +
                       "): " + util::escape_controls(cast::cast_error_message(polled.error())));
        co_return failures;
    }

    std::optional<ToSave> to_save;
    {
        auto state = cast::lock_cast_state(hub);
        if (state->device_id != device_id || hub.session_counter.load() != counter) {
            co_return 0; // gathered for a session that is gone
        }
        if (hub.control_counter.load() != controls) {
            co_return 0; // asked before a pause or seek landed: it would undo it
        }
        if (end_refused_stream(hub, bus, *state, polled->position_secs)) {
            co_return 0;
        }
        if (!apply_poll(hub, *state, *polled, to_save)) {
            co_return 0;
        }
        // Published under the lock, so that a control applied after this change also
        // publishes after it.
        if (!to_save) {
            events::publish_cast_state(bus, *state);
            co_return 0;
        }
        counter = hub.session_counter.load();
    }
    co_await save_cast_progress(pool, db, to_save->movie_id, to_save->episode,
                                to_save->position_secs);
    // The save can wait long for the database; a control or session change that landed
    // meanwhile has published a newer state, which this one must not follow.
    auto state = cast::lock_cast_state(hub);
    if (state->device_id == device_id && hub.session_counter.load() == counter &&
        hub.control_counter.load() == controls) {
        events::publish_cast_state(bus, *state);
    }
    co_return 0;
}

boost::asio::awaitable<void>
position_poller(std::shared_ptr<cast::CastHub> hub, std::shared_ptr<library::LibraryDb> db,
                std::shared_ptr<events::SseBus> bus, boost::asio::thread_pool& pool,
                std::optional<util::TriggerReceiver> stop, PollerTiming timing) {
    // Without a stop signal this waits on a trigger that never fires.
    auto [keep_forever, never] = util::make_trigger();
    const util::TriggerReceiver stopped = stop ? std::move(*stop) : never;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    std::uint32_t failures = 0;
    while (!stopped.fired()) {
        timer.expires_after(poller_wait(cast::cast_state_snapshot(*hub), failures, timing));
        auto waited = co_await (timer.async_wait(boost::asio::use_awaitable) ||
                                hub->poller_wake.wait() || stopped.wait());
        if (waited.index() == 2) {
            break;
        }
        try {
            auto cycle = position_poll_cycle(*hub, *db, *bus, pool, failures, timing);
            auto ran = co_await (std::move(cycle) || stopped.wait());
            if (ran.index() == 1) {
                break;
            }
            failures = std::get<0>(ran);
        } catch (const std::exception& e) {
            // Nothing a receiver answers may end the poller.
            ++failures;
            util::log_line(std::string("cast position poll failed (") +
                           util::format_uint(failures) + "): " + util::escape_controls(e.what()));
        }
    }
}

} // namespace movanith::session
