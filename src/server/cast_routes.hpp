#pragma once

// The JSON routes through which the phone page finds receivers, starts a cast and acts as the
// remote control of the running cast: GET /api/cast/state, GET /api/devices and the POST routes
// /api/cast/{select,play,pause,stop,seek,volume}. Each reads its input, awaits one operation of
// the cast hub and answers its result; none adds a status, a text or a log line of its own.

#include "cast/types.hpp"
#include "http/message.hpp"
#include "http/router.hpp"
#include "server/state.hpp"
#include "util/json.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace movanith::server {

struct CastSelectBody {
    static constexpr std::string_view record_name = "CastSelectBody";
    std::string device_id;
};

struct CastPlayBody {
    static constexpr std::string_view record_name = "CastPlayBody";
    std::string device_id;
    std::int64_t movie_id = 0;
    std::int64_t episode = 0; // 0 when absent
};

// One body for the four controls; each reads only what its action needs.
struct CastControlBody {
    static constexpr std::string_view record_name = "CastControlBody";
    std::string device_id;
    double position_secs = 0.0; // 0.0 when absent
    double level = 0.0;         // 0.0 when absent
};

// How long GET /api/devices listens for receivers.
inline constexpr std::chrono::seconds device_discovery_window{3};

// GET /api/cast/state: the snapshot under the short state lock, 200 also while an operation runs.
http::Response cast_state_route(cast::CastHub& hub);

// The reply of GET /api/devices: a compact array in discovery order ("[]" for none).
http::Response device_list_response(const std::vector<cast::CastDevice>& devices);

// The handlers proper, after extraction; each awaits its hub operation and answers its result.
// `pool` runs what can block.
boost::asio::awaitable<http::Response> list_devices_route(const LanRouterState& state,
                                                          boost::asio::thread_pool& pool);
boost::asio::awaitable<http::Response> select_device_route(const LanRouterState& state,
                                                           boost::asio::thread_pool& pool,
                                                           const CastSelectBody& body);
boost::asio::awaitable<http::Response> cast_play_route(const LanRouterState& state,
                                                       boost::asio::thread_pool& pool,
                                                       const CastPlayBody& body);
// The common body of the four controls.
boost::asio::awaitable<http::Response> control_cast_route(const std::string& device_id,
                                                          cast::CastAction action,
                                                          const LanRouterState& state,
                                                          boost::asio::thread_pool& pool);

// Mounts the eight routes; `pool` runs what can block (Chromecast operations, probing).
void add_cast_routes(http::Router& router, const std::shared_ptr<const LanRouterState>& state,
                     boost::asio::thread_pool& pool);

} // namespace movanith::server
