#pragma once

// The HTTP service of one LAN server start: the route table, the cross-origin rules of the /api
// routes and the checks in their fixed order. From the outside in, a request meets:
//   1. lan_host_check            every request, fallback and 405 replies included
//   2. the failure catcher       a failure escaping anything inside answers 500
//   3. the cross-origin rules    /api routes only (their 405 replies included), then a second
//                                failure catcher
//   4. the router                405 with Allow for a known path with an unserved method
//   5. lan_access_check          the routes that need a capability, not their 405 replies
//   6. the handler
// Paths that match no route, below /api/ too, go to lan_asset_fallback whatever the method.

#include "http/message.hpp"
#include "http/router.hpp"
#include "media/transcode/hls_session.hpp"
#include "server/sse.hpp"
#include "server/state.hpp"

#include <boost/asio/thread_pool.hpp>

#include <array>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace movanith::server {

// The front-end development server, always admitted by the cross-origin rules.
inline constexpr std::array<std::string_view, 2> development_origins = {"http://localhost:5810",
                                                                        "http://127.0.0.1:5810"};

struct LanRouterOptions {
    // The desktop page's origins as its web view reports them; compared byte for byte.
    std::vector<std::string> desktop_origins;
    std::chrono::milliseconds sse_keep_alive = sse_keep_alive_interval;
    // How POST /api/stream starts its conversions; the program keeps the defaults.
    transcode::HlsTuning hls_tuning{};
};

// Answers internal_error_response() for any exception escaping `next`, and writes
// "api escaped failure: <what it was>".
http::Middleware failure_catcher();

// The cross-origin rules: OPTIONS answered at once (200, empty); every other reply gets Vary and,
// for an allowed Origin, Access-Control-Allow-Origin. No credentials, max age or exposed headers.
http::Middleware lan_cors(std::vector<std::string> allowed_origins);

// Where the service's blocking work runs; both pools must outlive the service. Apart, so that a
// file or a library list never waits for a thread behind 15 s probes and 8 s playlist waits.
struct LanPools {
    boost::asio::thread_pool& jobs;     // probes, stream starts, casts, discovery
    boost::asio::thread_pool& requests; // file opens, library queries, session files
};

// The complete service.
http::Handler build_lan_router(const LanRouterState& state, LanPools pools,
                               const LanRouterOptions& options = {});
// The same with one pool for both kinds of work.
http::Handler build_lan_router(const LanRouterState& state, boost::asio::thread_pool& blocking_pool,
                               const LanRouterOptions& options = {});

} // namespace movanith::server
