/*
 * Carries the page's cast calls to the session operations and turns their results into command
 * outcomes. The bodies are coroutines that hold shared handles in their own frames, because the
 * call that started them has returned long before a device answers. Playing first looks up the
 * server's LAN address on the blocking pool and then starts the session with it. Results of
 * control, selection and play go through one conversion, while discovery builds a plain list.
 */
#include "commands/cast.hpp"

#include "cast/error.hpp"
#include "cast/session/controls.hpp"
#include "cast/session/play.hpp"
#include "server/lan_address.hpp"
#include "util/run_blocking.hpp"

namespace movanith::commands {

CommandOutcome cast_outcome(const cast::CastResult& result) {
    // The serializer hands a successful state through and turns a failure into its JSON object, so
    // the error can be the rejection as it stands.
    auto written = cast::serialize_cast_error(result);
    if (!written) {
        return std::unexpected(std::move(written.error()));
    }
    return cast::serialize_cast_state_ipc(*written);
}

boost::asio::awaitable<CommandOutcome>
control_cast_command(std::shared_ptr<cast::CastHub> hub, std::shared_ptr<library::LibraryDb> db,
                     std::shared_ptr<events::SseBus> bus, boost::asio::thread_pool& pool,
                     std::string device_id, cast::CastAction action) {
    // The dereferenced handles stay valid across the await because this frame owns a share of
    // each. The pool is only borrowed and must outlive the task.
    auto result = co_await session::cast_control(*hub, *db, *bus, pool, device_id, action);
    co_return cast_outcome(result);
}

boost::asio::awaitable<CommandOutcome> select_device(std::shared_ptr<const CommandContext> context,
                                                     std::string device_id) {
    auto result = co_await session::select_cast_device(*context->hub, *context->bus, *context->pool,
                                                       device_id);
    co_return cast_outcome(result);
}

boost::asio::awaitable<CommandOutcome> cast_play(std::shared_ptr<const CommandContext> context,
                                                 std::string device_id, std::int64_t movie_id,
                                                 std::int64_t episode) {
    // The address queries read the system's tables (netlink), so they run on the blocking pool.
    auto resolve = [context] {
        return server::resolve_lan_server_addr(*context->control, context->lan_queries);
    };
    auto resolved = co_await util::run_blocking(*context->pool, std::move(resolve));
    // There are two layers to unpack: an error in the outer one means that the lookup itself
    // failed, an empty inner one that no server runs.
    if (!resolved) {
        co_return reject_text("resolve LAN server address: " + resolved.error().message);
    }
    const auto& running = *resolved;
    if (!running) {
        co_return std::unexpected(cast::cast_error_json(cast::CastError::server_not_running()));
    }
    // Both names refer into `resolved`, which lives in the coroutine frame, so they remain valid
    // during the await below.
    const auto& [lan, capabilities] = *running;
    const session::CastServerAddress address(lan.address, lan.port);
    auto result = co_await session::cast_play_session(
        *context->hub, context->db, *context->bus, *context->pool, address,
        capabilities.media_capability.value, device_id, movie_id, episode);
    co_return cast_outcome(result);
}

boost::asio::awaitable<CommandOutcome>
discover_devices(std::shared_ptr<const CommandContext> context) {
    auto found =
        co_await session::discover_cast_devices(*context->hub, *context->pool, discovery_window);
    // Starts as an array so that a search without finds answers [] and not null.
    util::Json devices = util::Json::array();
    for (const auto& device : found) {
        devices.push_back(cast::serialize_cast_device(device));
    }
    co_return devices;
}

} // namespace movanith::commands
