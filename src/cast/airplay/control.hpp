#pragma once

// Cast commands to classic AirPlay receivers: one plain-HTTP request per command, and the
// playback-info query of the position poller. Pairing is not performed: a receiver that demands
// it is reported as such.

#include "cast/error.hpp"
#include "cast/types.hpp"
#include "http/client.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace movanith::airplay {

// "http://" + host unchanged (neither bracketed nor escaped) + ":" + port.
std::string format_http_origin(std::string_view host, std::uint16_t port);

// The scrub position: the seconds with exactly three decimals; below 0 or not finite: "0.000".
std::string scrub_position(double seconds);

// The request a command sends to the receiver at `origin`; Volume has none.
std::optional<http::ClientRequest> airplay_command_request(std::string_view origin,
                                                           const cast::ReceiverCommand& command);

// The one HTTP client of all AirPlay traffic, built on first use. A failed build stores nothing,
// so the next call tries again; callers racing on the first use all get the one stored.
std::expected<std::shared_ptr<const http::Client>, cast::CastError> airplay_http_client();

// Sends the request; an answer outside 200–299 fails (401, 403, 453: pairing required, naming
// `host`), as does no answer at all ("airplay: " + the client's text).
boost::asio::awaitable<std::expected<http::ClientResponse, cast::CastError>>
airplay_request(const http::Client& client, http::ClientRequest request, std::string host);

// Volume is refused before anything else; the answer to any other command is dropped unread.
boost::asio::awaitable<std::expected<void, cast::CastError>>
airplay_command(const cast::CastDevice& device, const cast::ReceiverCommand& command);

struct PlaybackInfo {
    double position_secs = 0.0;
    double duration_secs = 0.0;
    std::optional<cast::TransportState> state;

    bool operator==(const PlaybackInfo&) const = default;
};

// Position, duration and state out of a playback-info property list.
PlaybackInfo read_playback_info(std::string_view plist);

boost::asio::awaitable<std::expected<PlaybackInfo, cast::CastError>>
airplay_playback_info(std::string host, std::uint16_t port);

} // namespace movanith::airplay
