/*
 * Connects the LAN server's cast endpoints to the cast hub and its sessions. add_cast_routes
 * registers lambdas that start a coroutine per request; for a posted route it reads the body,
 * parses it against a field table and awaits a route function, which calls the session layer and
 * turns the result into a reply. Pause, stop, seek and volume share one coroutine and differ only
 * in the function that builds their action. Each coroutine holds the shared state, while the
 * thread pool is only pointed to.
 */
#include "server/cast_routes.hpp"

#include "cast/hub.hpp"
#include "cast/session/controls.hpp"
#include "cast/session/play.hpp"
#include "http/extract.hpp"
#include "server/cast_replies.hpp"
#include "server/lan_address.hpp"
#include "util/fields.hpp"

#include <optional>
#include <utility>

namespace movanith::server {

http::Response cast_state_route(cast::CastHub& hub) {
    return cast_state_response(cast::cast_state_snapshot(hub));
}

// The array is created before the loop, so an empty device list still gives 200 with an empty JSON
// array.
http::Response device_list_response(const std::vector<cast::CastDevice>& devices) {
    util::Json list = util::Json::array();
    for (const auto& device : devices) {
        list.push_back(cast::serialize_cast_device(device));
    }
    return http::json_response(200, util::json_text(list));
}

boost::asio::awaitable<http::Response> list_devices_route(const LanRouterState& state,
                                                          boost::asio::thread_pool& pool) {
    // Receivers that cannot be reached are simply missing: discovery has no failure here.
    auto devices =
        co_await session::discover_cast_devices(*state.hub, pool, device_discovery_window);
    co_return device_list_response(devices);
}

boost::asio::awaitable<http::Response> select_device_route(const LanRouterState& state,
                                                           boost::asio::thread_pool& pool,
                                                           const CastSelectBody& body) {
    auto result =
        co_await session::select_cast_device(*state.hub, *state.bus, pool, body.device_id);
    co_return cast_result_response(result);
}

// The parameters are references, so the caller must keep them alive until the play call has
// finished; cast_play_request does so by holding state and body in its own frame while it awaits.
boost::asio::awaitable<http::Response> cast_play_route(const LanRouterState& state,
                                                       boost::asio::thread_pool& pool,
                                                       const CastPlayBody& body) {
    // Worked out afresh per play; nothing while no server runs, which the play answers itself.
    std::optional<session::CastServerAddress> address;
    if (auto found = lan_server_addr(*state.control)) {
        address.emplace(found->address, found->port);
    }
    auto result = co_await session::cast_play_session(
        *state.hub, state.db, *state.bus, pool, address, state.capabilities.media_capability.value,
        body.device_id, body.movie_id, body.episode);
    co_return cast_result_response(result);
}

// Shared by the control routes: what to do is already settled in `action`, so nothing here depends
// on which path was called.
boost::asio::awaitable<http::Response> control_cast_route(const std::string& device_id,
                                                          cast::CastAction action,
                                                          const LanRouterState& state,
                                                          boost::asio::thread_pool& pool) {
    auto result =
        co_await session::cast_control(*state.hub, *state.db, *state.bus, pool, device_id, action);
    co_return cast_result_response(result);
}

namespace {

using State = std::shared_ptr<const LanRouterState>;

// These tables tie JSON names to struct members for read_json, so a member can be renamed without
// changing what clients send, as long as the quoted name stays.
constexpr auto select_fields =
    util::fields(util::required_field("deviceId", &CastSelectBody::device_id));
constexpr auto play_fields =
    util::fields(util::required_field("deviceId", &CastPlayBody::device_id),
                 util::required_field("movieId", &CastPlayBody::movie_id),
                 util::optional_field("episode", &CastPlayBody::episode));
constexpr auto control_fields =
    util::fields(util::required_field("deviceId", &CastControlBody::device_id),
                 util::optional_field("positionSecs", &CastControlBody::position_secs),
                 util::optional_field("level", &CastControlBody::level));

// The coroutines take the state by value: a lambda's captures are not kept alive by the
// coroutine it starts. Bodies go on by reference, so that no co_await expression holds a
// temporary (g++ 12 may destroy those twice).
boost::asio::awaitable<http::Response> cast_state_request(State state, http::Request&) {
    co_return cast_state_route(*state->hub);
}

boost::asio::awaitable<http::Response>
list_devices_request(State state, boost::asio::thread_pool* pool, http::Request&) {
    co_return co_await list_devices_route(*state, *pool);
}

boost::asio::awaitable<http::Response>
select_device_request(State state, boost::asio::thread_pool* pool, http::Request& request) {
    // The body has to be read before read_json, which is not awaited and so works on what the
    // request already holds.
    co_await http::read_body(request);
    auto body = http::read_json(request, select_fields);
    if (!body) {
        // The error is itself a finished response, so it is moved out and sent as it is, and the
        // session layer is not called.
        co_return std::move(body.error());
    }
    co_return co_await select_device_route(*state, *pool, *body);
}

boost::asio::awaitable<http::Response>
cast_play_request(State state, boost::asio::thread_pool* pool, http::Request& request) {
    co_await http::read_body(request);
    auto body = http::read_json(request, play_fields);
    if (!body) {
        co_return std::move(body.error());
    }
    co_return co_await cast_play_route(*state, *pool, *body);
}

// Each control reads only what its action needs; the other members are ignored.
using ActionOf = cast::CastAction (*)(const CastControlBody&);

boost::asio::awaitable<http::Response> control_request(State state, boost::asio::thread_pool* pool,
                                                       ActionOf action_of, http::Request& request) {
    co_await http::read_body(request);
    auto body = http::read_json(request, control_fields);
    if (!body) {
        co_return std::move(body.error());
    }
    const cast::CastAction action = action_of(*body);
    // `body` stays in this frame until the awaited control ends, which is needed because
    // control_cast_route takes the device id by reference.
    co_return co_await control_cast_route(body->device_id, action, *state, *pool);
}

// Pairs a path with the function that builds its action. The lambdas in the table capture nothing,
// which is what lets them convert to plain function pointers.
struct ControlRoute {
    const char* path;
    ActionOf action_of;
};

// The numbers go on as they came: the hub clamps the volume, nothing here tests a range.
constexpr ControlRoute control_routes[] = {
    {"/api/cast/pause", [](const CastControlBody&) { return cast::CastAction::pause(); }},
    {"/api/cast/stop", [](const CastControlBody&) { return cast::CastAction::stop(); }},
    {"/api/cast/seek",
     [](const CastControlBody& body) { return cast::CastAction::seek(body.position_secs); }},
    {"/api/cast/volume",
     [](const CastControlBody& body) { return cast::CastAction::volume(body.level); }},
};

} // namespace

// `state` is copied into each lambda and so lives at least as long as the routes. The pool is
// captured by address, since a thread pool cannot be copied, and must outlive the router and the
// requests still running.
void add_cast_routes(http::Router& router, const std::shared_ptr<const LanRouterState>& state,
                     boost::asio::thread_pool& pool) {
    router.get("/api/cast/state",
               [state](http::Request& request) { return cast_state_request(state, request); });
    router.get("/api/devices", [state, pool = &pool](http::Request& request) {
        return list_devices_request(state, pool, request);
    });
    router.post("/api/cast/play", [state, pool = &pool](http::Request& request) {
        return cast_play_request(state, pool, request);
    });
    router.post("/api/cast/select", [state, pool = &pool](http::Request& request) {
        return select_device_request(state, pool, request);
    });
    // A further control with the same body needs only a new table row. For example, {"deviceId":
    // "tv", "positionSecs": 90} posted to "/api/cast/seek" is parsed by control_request,
    // `action_of` builds a seek to 90, and control_cast_route applies it to "tv".
    for (const auto& route : control_routes) {
        router.post(route.path,
                    [state, pool = &pool, action_of = route.action_of](http::Request& request) {
                        return control_request(state, pool, action_of, request);
                    });
    }
}

} // namespace movanith::server
