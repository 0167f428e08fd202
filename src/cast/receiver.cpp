/*
 * Forwards a command to the control code of the device's protocol and hands back that branch's
 * result unchanged. Only the Chromecast branch needs the thread pool.
 */
#include "cast/receiver.hpp"

#include "cast/airplay/control.hpp"
#include "cast/chromecast/command.hpp"
#include "cast/dlna/control.hpp"

namespace movanith::cast {

boost::asio::awaitable<std::expected<void, CastError>>
receiver_action(boost::asio::thread_pool& pool, const CastDevice& device,
                const ReceiverCommand& command) {
    switch (device.protocol) {
    case CastProtocol::Dlna:
        co_return co_await dlna::dlna_command(device, command);
    case CastProtocol::Chromecast:
        co_return co_await chromecast::chromecast_command(pool, device, command);
    case CastProtocol::AirPlay:
        co_return co_await airplay::airplay_command(device, command);
    }
    // Reached only when the protocol value matches none of the three cases.
    co_return std::unexpected(CastError::protocol("unknown cast protocol"));
}

} // namespace movanith::cast
