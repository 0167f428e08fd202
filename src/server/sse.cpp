/*
 * Turns a bus subscription into the body of an HTTP response. sse_route subscribes and sets the
 * headers; sse_stream then loops, writing whatever is queued before it waits. A message becomes
 * one frame, and a lag report becomes a resync event built from the hub's current state. One timer
 * serves an idle stream both as keep-alive clock and as wake-up, because the bus cancels it. The
 * loop ends on a failed write, a closed channel or cancellation.
 */
#include "server/sse.hpp"

#include "events/sse_bus.hpp"
#include "util/broadcast.hpp"
#include "util/log.hpp"
#include "util/numbers.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <utility>
#include <variant>

namespace movanith::server {

namespace {

namespace asio = boost::asio;

void report_lag(std::uint64_t dropped) {
    util::log_line("sse: subscriber dropped " + util::format_uint(dropped) + " frames; resyncing");
}

// What wakes an idle stream: its one timer runs out for the keep-alive, and the bus cuts it
// short. Shared with the bus's pending notify, which may run after the stream is gone.
struct StreamWake {
    explicit StreamWake(const asio::any_io_executor& executor) : timer(executor) {}
    asio::steady_timer timer;
    asio::cancellation_signal unwatch; // takes a pending notify off the bus
    bool watching = false;             // a notify is pending
};

// Ends the pending notify with the stream, so that the bus holds nothing of it.
struct Unwatch {
    StreamWake& wake;
    ~Unwatch() { wake.unwatch.emit(asio::cancellation_type::terminal); }
};

} // namespace

std::string sse_event_frame(std::string_view text) {
    std::string frame;
    // One line needs 8 extra bytes: 6 for the prefix, 1 to end the line and 1 for the empty line.
    // More lines let the string grow.
    frame.reserve(text.size() + 9);
    for (;;) {
        auto end = text.find_first_of("\r\n");
        // "a\r\nb" gives "data: a\ndata: b\n\n"; an empty text still gives one empty data line.
        frame.append("data: ").append(text.substr(0, end)).append("\n");
        if (end == std::string_view::npos) {
            break;
        }
        std::size_t skip =
            (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ? 2 : 1;
        text.remove_prefix(end + skip);
    }
    frame.append("\n");
    return frame;
}

asio::awaitable<void> sse_stream(util::BroadcastSubscriber& subscriber,
                                 std::shared_ptr<cast::CastHub> hub,
                                 std::chrono::milliseconds keep_alive, http::StreamSink& sink) {
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    auto wake = std::make_shared<StreamWake>(executor);
    // Declared after wake, so it is destroyed first and its reference is still valid.
    Unwatch unwatch{*wake};
    for (;;) {
        std::optional<util::BroadcastItem> item = subscriber.try_receive();
        if (!item) {
            // A keep-alive timeout leaves the notify pending; the flag keeps the next pass from
            // adding a second one.
            if (!wake->watching) {
                wake->watching = true;
                subscriber.notify(executor, wake->unwatch.slot(), [wake](bool woken) {
                    wake->watching = false;
                    if (woken) {
                        wake->timer.cancel();
                    }
                });
            }
            // Restarted on each idle pass: with 15 s, an event at 10 s moves the keep-alive to 25
            // s.
            wake->timer.expires_after(keep_alive);
            auto [ec] = co_await wake->timer.async_wait(asio::as_tuple(asio::use_awaitable));
            if (!ec) {
                if (!co_await sink.write(sse_keep_alive_comment)) {
                    co_return;
                }
                continue;
            }
            // Cut short: by the bus, or by the stream's end (the client left, the server stops).
            auto state = co_await asio::this_coro::cancellation_state;
            // Both causes give the timer the same error; only the coroutine's own state tells them
            // apart.
            if (state.cancelled() != asio::cancellation_type::none) {
                co_return;
            }
            continue;
        }
        if (std::holds_alternative<util::BroadcastClosed>(*item)) {
            co_return;
        }
        std::string frame;
        if (auto* message = std::get_if<util::BroadcastMessage>(&*item)) {
            frame = sse_event_frame(**message);
        } else {
            std::uint64_t dropped = std::get<util::BroadcastLagged>(*item).dropped;
            report_lag(dropped);
            // The snapshot is taken now, and the messages still in the ring follow it.
            auto text = events::serialize_sse_event(
                events::CastResync{cast::cast_state_snapshot(*hub), dropped});
            if (!text) {
                continue;
            }
            frame = sse_event_frame(*text);
        }
        if (!co_await sink.write(frame)) {
            co_return;
        }
    }
}

http::Response sse_route(const LanRouterState& state, std::chrono::milliseconds keep_alive) {
    // Subscribed before the body runs, so messages published in between are queued.
    auto subscriber = std::make_shared<util::BroadcastSubscriber>(state.bus->subscribe());
    http::Response response;
    response.headers.add("Content-Type", "text/event-stream");
    response.headers.add("Cache-Control", "no-cache");
    // The coroutine gets the subscriber by reference, so this function object must outlive the
    // stream.
    response.body =
        http::StreamingBody{[subscriber, hub = state.hub, keep_alive](http::StreamSink& sink) {
            return sse_stream(*subscriber, hub, keep_alive, sink);
        }};
    return response;
}

} // namespace movanith::server
