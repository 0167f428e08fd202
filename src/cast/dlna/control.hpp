#pragma once

// DLNA control of a media renderer: the receiver commands as SOAP actions on its AVTransport and
// RenderingControl services, and the status query of the position poller. Nothing is kept
// between calls beyond the description cache of the UPnP layer; no thread is ever blocked.

#include "cast/error.hpp"
#include "cast/types.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>

namespace movanith::dlna {

// Looks the renderer up by its description URL (the device's address), then sends the command's
// actions in turn, each through the evicting SOAP call; the first failure is the result.
boost::asio::awaitable<std::expected<void, cast::CastError>>
dlna_command(const cast::CastDevice& device, const cast::ReceiverCommand& command);

struct DlnaStatus {
    double position_secs = 0.0;
    std::optional<double> duration_secs;
    std::optional<cast::TransportState> state; // nothing when the renderer could not tell
};

// GetPositionInfo (evicting; its failure fails the query), then GetTransportInfo (plain; its
// failure only leaves the state out).
boost::asio::awaitable<std::expected<DlnaStatus, cast::CastError>>
dlna_receiver_status(const cast::CastDevice& device);

} // namespace movanith::dlna
