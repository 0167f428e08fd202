#include "commands/cast.hpp"

#include "cast/error.hpp"
#include "cast/session/controls.hpp"

namespace movanith::commands {

CommandOutcome cast_outcome(const cast::CastResult& result) {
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
    auto result = co_await session::cast_control(*hub, *db, *bus, pool, device_id, action);
    co_return cast_outcome(result);
}

boost::asio::awaitable<CommandOutcome> select_device(std::shared_ptr<const CommandContext> context,
                                                     std::string device_id) {
    auto result = co_await session::select_cast_device(*context->hub, *context->bus, *context->pool,
                                                       device_id);
    co_return cast_outcome(result);
}

} // namespace movanith::commands
