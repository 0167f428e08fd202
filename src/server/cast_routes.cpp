#include "server/cast_routes.hpp"

#include "cast/hub.hpp"
#include "http/extract.hpp"
#include "server/cast_replies.hpp"

#include <utility>

namespace movanith::server {

std::expected<CastSelectBody, std::string> read_cast_select_body(const util::Json& json) {
    auto members = util::JsonMembers::of(json, "CastSelectBody", 1);
    if (!members) {
        return std::unexpected(members.error());
    }
    auto device_id = members->required<std::string>(0, "deviceId");
    if (!device_id) {
        return std::unexpected(device_id.error());
    }
    return CastSelectBody{std::move(*device_id)};
}

std::expected<CastPlayBody, std::string> read_cast_play_body(const util::Json& json) {
    auto members = util::JsonMembers::of(json, "CastPlayBody", 3);
    if (!members) {
        return std::unexpected(members.error());
    }
    auto device_id = members->required<std::string>(0, "deviceId");
    if (!device_id) {
        return std::unexpected(device_id.error());
    }
    auto movie_id = members->required<std::int64_t>(1, "movieId");
    if (!movie_id) {
        return std::unexpected(movie_id.error());
    }
    auto episode = members->optional<std::int64_t>(2, "episode");
    if (!episode) {
        return std::unexpected(episode.error());
    }
    return CastPlayBody{std::move(*device_id), *movie_id, episode->value_or(0)};
}

std::expected<CastControlBody, std::string> read_cast_control_body(const util::Json& json) {
    auto members = util::JsonMembers::of(json, "CastControlBody", 3);
    if (!members) {
        return std::unexpected(members.error());
    }
    auto device_id = members->required<std::string>(0, "deviceId");
    if (!device_id) {
        return std::unexpected(device_id.error());
    }
    auto position = members->optional<double>(1, "positionSecs");
    if (!position) {
        return std::unexpected(position.error());
    }
    auto level = members->optional<double>(2, "level");
    if (!level) {
        return std::unexpected(level.error());
    }
    return CastControlBody{std::move(*device_id), position->value_or(0.0), level->value_or(0.0)};
}

http::Response cast_state_route(cast::CastHub& hub) {
    return cast_state_response(cast::cast_state_snapshot(hub));
}

namespace {

// The coroutines take the state by value: a lambda's captures are not kept alive by the
// coroutine it starts.
boost::asio::awaitable<http::Response>
cast_state_request(std::shared_ptr<const LanRouterState> state, http::Request&) {
    co_return cast_state_route(*state->hub);
}

} // namespace

void add_cast_routes(http::Router& router, const std::shared_ptr<const LanRouterState>& state,
                     boost::asio::thread_pool&) {
    router.get("/api/cast/state",
               [state](http::Request& request) { return cast_state_request(state, request); });
}

} // namespace movanith::server
