/*
 * Runs one blocking Chromecast operation on a thread pool and hands its outcome to the awaiting
 * coroutine. The address is parsed first, so a malformed one never occupies a worker. The task
 * then owns all it needs and picks the operation by the command's kind.
 */
#include "cast/chromecast/command.hpp"

#include "cast/address.hpp"
#include "cast/chromecast/control.hpp"
#include "util/run_blocking.hpp"

#include <string>

namespace movanith::chromecast {

cast::CastError chromecast_task_error(const util::Error& error) {
    return cast::CastError::protocol("chromecast task: " + error.message);
}

boost::asio::awaitable<std::expected<void, cast::CastError>>
chromecast_command(boost::asio::thread_pool& pool, const cast::CastDevice& device,
                   const cast::ReceiverCommand& command) {
    auto address = cast::parse_device_address(device);
    if (!address) {
        co_return std::unexpected(address.error());
    }
    // The deadline counts from the command, so time spent waiting for a worker is part of it.
    auto task = [host = address->host, port = address->port, kind = command.kind,
                 url = std::string(command.url), value = command.value,
                 timing = chromecast_timing()]() -> Outcome {
        switch (kind) {
        case cast::ReceiverCommandKind::Load:
            return chromecast_launch_and_load(host, port, url, timing);
        case cast::ReceiverCommandKind::Play:
            return chromecast_play(host, port, timing);
        case cast::ReceiverCommandKind::Pause:
            return chromecast_pause(host, port, timing);
        case cast::ReceiverCommandKind::Stop:
            return chromecast_stop(host, port, timing);
        // Seek and Volume share the command's one number: seconds here, a level there.
        case cast::ReceiverCommandKind::Seek:
            return chromecast_seek(host, port, value, timing);
        case cast::ReceiverCommandKind::Volume:
            return chromecast_set_volume(host, port, value, timing);
        }
        // Reached when `kind` holds none of the values listed above.
        return std::unexpected(cast::CastError::protocol("unknown receiver command"));
    };
    auto outcome = co_await util::run_blocking(pool, std::move(task));
    // Two results are nested: the outer one says whether the task delivered anything, the inner
    // one how the operation ended. The inner error passes on unchanged.
    if (!outcome) {
        co_return std::unexpected(chromecast_task_error(outcome.error()));
    }
    co_return std::move(*outcome);
}

} // namespace movanith::chromecast
