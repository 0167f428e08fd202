/*
 * Turns receiver commands into HTTP POST requests and reads playback state out of a GET answer. A
 * command passes through address parsing, request building and a common sender, which sorts
 * failures into transport errors, pairing demands and other HTTP statuses. The playback query uses
 * the same sender and then reads the body as a property list. Both share a single HTTP client held
 * in a static variable behind a mutex.
 */
#include "cast/airplay/control.hpp"

#include "cast/address.hpp"
#include "cast/airplay/plist.hpp"
#include "cast/receiver_client.hpp"
#include "util/numbers.hpp"

#include <cmath>
#include <mutex>

namespace movanith::airplay {

std::string format_http_origin(std::string_view host, std::uint16_t port) {
    std::string origin = "http://";
    origin.append(host).append(":").append(util::format_uint(port));
    return origin;
}

std::string scrub_position(double seconds) {
    // NaN compares false with 0.0, so the sign test alone would let it through. A valid 12.5
    // becomes "12.500".
    if (!std::isfinite(seconds) || seconds < 0.0) {
        seconds = 0.0;
    }
    return util::format_fixed(seconds, 3);
}

std::optional<http::ClientRequest> airplay_command_request(std::string_view origin,
                                                           const cast::ReceiverCommand& command) {
    http::ClientRequest request;
    request.method = http::Method::Post;
    request.url = std::string(origin);
    switch (command.kind) {
    case cast::ReceiverCommandKind::Load: {
        request.url += "/play";
        request.headers.add("Content-Type", "text/parameters");
        request.headers.add("User-Agent", "MediaControl/1.0");
        std::string body = "Content-Location: ";
        body.append(command.url).append("\nStart-Position: 0\n");
        request.body = std::move(body);
        return request;
    }
    case cast::ReceiverCommandKind::Play:
        request.url += "/rate?value=1.0";
        return request;
    case cast::ReceiverCommandKind::Pause:
        request.url += "/rate?value=0.0";
        return request;
    case cast::ReceiverCommandKind::Stop:
        request.url += "/stop";
        return request;
    case cast::ReceiverCommandKind::Seek:
        request.url += "/scrub?position=" + scrub_position(command.value);
        return request;
    case cast::ReceiverCommandKind::Volume:
        return std::nullopt;
    }
    return std::nullopt;
}

std::expected<std::shared_ptr<const http::Client>, cast::CastError> airplay_http_client() {
    static std::mutex mutex;
    static std::shared_ptr<const http::Client> stored;
    {
        // The lock covers the lookup but not the build below, so callers do not wait for each
        // other's build. Two of them may therefore build at the same time.
        std::lock_guard lock(mutex);
        if (stored) {
            return stored;
        }
    }
    auto built = cast::receiver_http_client();
    if (!built) {
        return std::unexpected(cast::CastError::protocol(built.error().message));
    }
    std::lock_guard lock(mutex);
    // Tested again because another caller may have stored a client during the build. The later one
    // is then discarded with `built`, and its caller gets the stored client.
    if (!stored) {
        stored = std::move(*built);
    }
    return stored;
}

boost::asio::awaitable<std::expected<http::ClientResponse, cast::CastError>>
airplay_request(const http::Client& client, http::ClientRequest request, std::string host) {
    auto response = co_await client.send(std::move(request));
    if (!response) {
        co_return std::unexpected(
            cast::CastError::protocol("airplay: " + response.error().message));
    }
    const unsigned status = response->status();
    // These come before the range check, which would otherwise report them as plain HTTP errors.
    if (status == 401 || status == 403 || status == 453) {
        co_return std::unexpected(cast::CastError::pairing_required(std::move(host)));
    }
    if (status < 200 || status > 299) {
        co_return std::unexpected(
            cast::CastError::protocol("airplay HTTP " + util::format_uint(status)));
    }
    co_return std::move(*response);
}

boost::asio::awaitable<std::expected<void, cast::CastError>>
airplay_command(const cast::CastDevice& device, const cast::ReceiverCommand& command) {
    // Besides giving a clear error, this keeps the dereference of the built request valid: Volume
    // is the one listed kind for which airplay_command_request returns nothing.
    if (command.kind == cast::ReceiverCommandKind::Volume) {
        co_return std::unexpected(
            cast::CastError::unsupported("AirPlay classic has no volume control"));
    }
    auto address = cast::parse_device_address(device);
    if (!address) {
        co_return std::unexpected(address.error());
    }
    auto client = airplay_http_client();
    if (!client) {
        co_return std::unexpected(client.error());
    }
    // Built before the first suspension: the command's texts are only borrowed.
    auto request =
        airplay_command_request(format_http_origin(address->host, address->port), command);
    // The shared pointer in this coroutine's frame keeps the HTTP client alive while the request
    // is suspended, as airplay_request takes it by reference. The host goes along for the pairing
    // error.
    auto answer = co_await airplay_request(**client, std::move(*request), address->host);
    if (!answer) {
        co_return std::unexpected(answer.error());
    }
    co_return std::expected<void, cast::CastError>{};
}

PlaybackInfo read_playback_info(std::string_view plist) {
    PlaybackInfo info;
    // A number that is missing or unreadable counts as 0.0, so this function itself has no failure
    // to report.
    info.position_secs = plist_value(plist, "position").value_or(0.0);
    info.duration_secs = plist_value(plist, "duration").value_or(0.0);
    const auto rate = plist_value(plist, "rate");
    // The last 1.5 seconds count as stopped, whatever the rate: with a duration of 100, position
    // 98.5 is already the end. Without the duration test, a list lacking both numbers would pass
    // as 0.0 >= -1.5 and look stopped. If neither this test nor a rate decides, the state stays
    // empty.
    if (info.duration_secs > 0.0 && info.position_secs >= info.duration_secs - 1.5) {
        info.state = cast::TransportState::Stopped;
    } else if (rate) {
        info.state = *rate == 0.0 ? cast::TransportState::Paused : cast::TransportState::Playing;
    }
    return info;
}

boost::asio::awaitable<std::expected<PlaybackInfo, cast::CastError>>
airplay_playback_info(std::string host, std::uint16_t port) {
    auto client = airplay_http_client();
    if (!client) {
        co_return std::unexpected(client.error());
    }
    http::ClientRequest request;
    request.method = http::Method::Get;
    request.url = format_http_origin(host, port) + "/playback-info";
    auto answer = co_await airplay_request(**client, std::move(request), host);
    if (!answer) {
        co_return std::unexpected(answer.error());
    }
    // The status was accepted before the body is read, so reading can still fail here and is
    // reported as a protocol error.
    auto body = co_await answer->text();
    if (!body) {
        co_return std::unexpected(cast::CastError::protocol(body.error().message));
    }
    co_return read_playback_info(*body);
}

} // namespace movanith::airplay
