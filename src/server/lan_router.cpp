#include "server/lan_router.hpp"

#include "http/extract.hpp"
#include "server/access.hpp"
#include "server/assets.hpp"
#include "server/capability.hpp"
#include "server/cast_routes.hpp"
#include "server/internal_error.hpp"
#include "server/library_routes.hpp"
#include "server/media_files.hpp"
#include "server/stream_routes.hpp"
#include "util/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <exception>
#include <memory>
#include <utility>

namespace movanith::server {

namespace {

using http::Handler;
using http::Request;
using http::Response;

constexpr std::string_view cors_vary =
    "origin, access-control-request-method, access-control-request-headers";

boost::asio::awaitable<Response> catch_failures(Request& request, const Handler& next) {
    try {
        co_return co_await next(request);
    } catch (...) {
        util::log_exception("api escaped failure", std::current_exception());
    }
    co_return internal_error_response();
}

boost::asio::awaitable<Response> apply_cors(std::shared_ptr<const std::vector<std::string>> allowed,
                                            Request& request, const Handler& next) {
    const std::string* origin = request.headers.find("Origin");
    bool admitted =
        origin != nullptr && std::find(allowed->begin(), allowed->end(), *origin) != allowed->end();
    Response response;
    if (request.method == http::Method::Options) {
        response = http::empty_response(200);
    } else {
        response = co_await next(request);
    }
    response.headers.add("Vary", std::string(cors_vary));
    if (admitted) {
        response.headers.add("Access-Control-Allow-Origin", *origin);
    }
    if (request.method == http::Method::Options) {
        response.headers.add("Access-Control-Allow-Methods", "GET,POST");
        response.headers.add("Access-Control-Allow-Headers", "authorization,content-type");
    }
    co_return response;
}

// --- handlers of this module -----------------------------------------------------------------

Handler pairing_handler(std::shared_ptr<const LanRouterState> state) {
    return [state](Request& request) -> boost::asio::awaitable<Response> {
        co_return access_pairing(*state, request.headers);
    };
}

Handler sse_handler(std::shared_ptr<const LanRouterState> state,
                    std::chrono::milliseconds keep_alive) {
    return [state, keep_alive](Request&) -> boost::asio::awaitable<Response> {
        co_return sse_route(*state, keep_alive);
    };
}

// A library step, SQLite or a file-system call may block for long (a refresh transaction,
// another process holding library.db, a place on a hung network mount): such handlers run on the
// blocking pool, so that the io threads keep serving everyone else. The reply is written from
// the io thread again.
Handler on_blocking_pool(boost::asio::thread_pool& pool, Handler inner) {
    auto shared_inner = std::make_shared<const Handler>(std::move(inner));
    return [&pool, shared_inner](Request& request) -> boost::asio::awaitable<Response> {
        // Named, not temporaries: g++ 12 destroys temporaries of a co_await expression twice.
        auto work = (*shared_inner)(request);
        auto running =
            boost::asio::co_spawn(pool.get_executor(), std::move(work), boost::asio::use_awaitable);
        co_return co_await std::move(running);
    };
}

// --- file routes: thin adapters from the router's captures to the file-serving functions ----

Handler media_file_handler(std::shared_ptr<const LanRouterState> state) {
    return [state](Request& request) -> boost::asio::awaitable<Response> {
        auto path = http::path_text(request, "path");
        if (!path) {
            co_return std::move(path.error());
        }
        co_return serve_library_file(*state->media_roots, *state->db, state->cover_dir,
                                     media_request_path(*path), request);
    };
}

// The receiver routes carry the media capability as their first segment and check it before
// anything else is read or touched (an admitted request is vouched for, as behind the access
// check); then they serve like the phone page's routes.
Handler with_media_capability(std::shared_ptr<const LanRouterState> state, Handler inner) {
    auto shared_inner = std::make_shared<const Handler>(std::move(inner));
    return [state, shared_inner](Request& request) -> boost::asio::awaitable<Response> {
        auto capability = http::path_text(request, "capability");
        if (!capability) {
            co_return std::move(capability.error());
        }
        if (!capability_equals(state->capabilities.media_capability.value, *capability)) {
            co_return unauthorized_reply();
        }
        request.vouched = true;
        co_return co_await (*shared_inner)(request);
    };
}

// --- the route table -------------------------------------------------------------------------

// The JSON routes behind the access check.
void add_api_access_routes(http::Router& router, const std::shared_ptr<const LanRouterState>& state,
                           LanPools pools, const LanRouterOptions& options) {
    router.get("/api/movies", on_blocking_pool(pools.requests, list_movies_handler(state->db)));
    router.get("/api/movie/{id}", on_blocking_pool(pools.requests, get_movie_handler(state->db)));
    router.get("/api/playability/{id}",
               on_blocking_pool(pools.requests, playability_handler(state->db, pools.jobs)));
    router.post("/api/progress",
                on_blocking_pool(pools.requests, save_progress_handler(state->db)));
    router.get("/api/sse", sse_handler(state, options.sse_keep_alive));
    router.post("/api/stream", stream_start_handler(state->db, pools.jobs, options.hls_tuning));
    router.post("/api/stream/{session}/progress",
                on_blocking_pool(pools.requests, stream_progress_handler()));
    add_cast_routes(router, state, pools.jobs);
}

// The file routes of the phone page, behind the access check.
void add_file_access_routes(http::Router& router,
                            const std::shared_ptr<const LanRouterState>& state,
                            boost::asio::thread_pool& pool) {
    router.get("/stream/{session}/{*file}", on_blocking_pool(pool, session_file_handler()));
    router.get("/media/{*path}", on_blocking_pool(pool, media_file_handler(state)));
}

// The receiver routes, which check the media capability in their path themselves.
void add_receiver_routes(http::Router& router, const std::shared_ptr<const LanRouterState>& state,
                         boost::asio::thread_pool& pool) {
    router.get("/cast-media/{capability}/{*path}",
               with_media_capability(state, on_blocking_pool(pool, media_file_handler(state))));
    router.get("/cast-stream/{capability}/{session}/{*file}",
               with_media_capability(state, on_blocking_pool(pool, session_file_handler())));
}

} // namespace

http::Middleware failure_catcher() {
    return catch_failures;
}

http::Middleware lan_cors(std::vector<std::string> allowed_origins) {
    auto allowed = std::make_shared<const std::vector<std::string>>(std::move(allowed_origins));
    return [allowed](Request& request, const Handler& next) {
        return apply_cors(allowed, request, next);
    };
}

Handler build_lan_router(const LanRouterState& state, LanPools pools,
                         const LanRouterOptions& options) {
    auto shared = std::make_shared<const LanRouterState>(state);
    std::vector<std::string> origins = options.desktop_origins;
    origins.insert(origins.end(), development_origins.begin(), development_origins.end());

    // The /api routes that need a capability; the access check covers their handlers only.
    http::Router api;
    add_api_access_routes(api, shared, pools, options);
    api.route_layer(lan_access_check(state.capabilities));

    // Pairing joins them. Each layer wraps what is there already, so a request to /api meets the
    // cross-origin rules first and the failure catcher inside them.
    http::Router cors_routes;
    cors_routes.post("/api/access", pairing_handler(shared));
    cors_routes.merge(std::move(api));
    cors_routes.layer(failure_catcher());
    cors_routes.layer(lan_cors(std::move(origins)));

    // The phone page's file routes, behind the access check.
    http::Router files;
    add_file_access_routes(files, shared, pools.requests);
    files.route_layer(lan_access_check(state.capabilities));

    // Everything together, the receiver routes, and the page files for every other path.
    http::Router all;
    all.merge(std::move(cors_routes));
    all.merge(std::move(files));
    add_receiver_routes(all, shared, pools.requests);
    all.fallback(lan_asset_fallback);

    // Around everything: the Host check first, the failure catcher inside it.
    Handler service = std::move(all).build();
    service = http::with_layer(std::move(service), failure_catcher());
    return http::with_layer(std::move(service), lan_host_check);
}

Handler build_lan_router(const LanRouterState& state, boost::asio::thread_pool& blocking_pool,
                         const LanRouterOptions& options) {
    return build_lan_router(state, LanPools{blocking_pool, blocking_pool}, options);
}

} // namespace movanith::server
