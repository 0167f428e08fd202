#pragma once

// GET /api/sse: the event stream of the desktop window and the phone pages. Each open stream
// subscribes to the SseBus and writes every message as one server-sent event; a stream that
// fell behind gets a fresh cast state instead of what it lost.

#include "http/message.hpp"
#include "server/state.hpp"

#include <chrono>
#include <string>
#include <string_view>

namespace movanith::util {
class BroadcastSubscriber;
}

namespace movanith::server {

inline constexpr std::chrono::milliseconds sse_keep_alive_interval{15'000};

// The keep-alive comment: a colon and the empty line.
inline constexpr std::string_view sse_keep_alive_comment = ":\n\n";

// One event: "data: " before every line of the text (lines end at LF, CR or CR LF), then the
// empty line.
std::string sse_event_frame(std::string_view text);

// Subscribes at once, then answers 200 "text/event-stream", "no-cache", with the stream as body;
// nothing is sent before the first event or keep-alive.
http::Response sse_route(const LanRouterState& state,
                         std::chrono::milliseconds keep_alive = sse_keep_alive_interval);

// The body: writes events until the client leaves or the bus closes.
boost::asio::awaitable<void> sse_stream(util::BroadcastSubscriber& subscriber,
                                        std::shared_ptr<cast::CastHub> hub,
                                        std::chrono::milliseconds keep_alive,
                                        http::StreamSink& sink);

} // namespace movanith::server
