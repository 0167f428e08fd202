#pragma once

#include "cast/types.hpp"
#include "media/transcode/hls_error.hpp"
#include "util/json.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace movanith::cast {

// The failures of a cast operation, in their fixed order.
enum class CastErrorKind {
    DeviceNotFound,
    ServerNotRunning,
    MovieNotFound,
    EpisodeNotFound,
    Unsupported,
    PairingRequired,
    Busy,
    Timeout,
    NotStreamable,
    SessionChanged,
    Protocol,
};

struct CastError {
    CastErrorKind kind = CastErrorKind::Protocol;
    // DeviceNotFound: the id; PairingRequired: the device; Unsupported, Protocol: the message.
    std::string text;
    // MovieNotFound: the movie id; EpisodeNotFound: the movie id and the episode.
    std::int64_t movie_id = 0;
    std::int64_t episode = 0;

    static CastError device_not_found(std::string id) {
        return {CastErrorKind::DeviceNotFound, std::move(id), 0, 0};
    }
    static CastError server_not_running() { return {CastErrorKind::ServerNotRunning, {}, 0, 0}; }
    static CastError movie_not_found(std::int64_t id) {
        return {CastErrorKind::MovieNotFound, {}, id, 0};
    }
    static CastError episode_not_found(std::int64_t movie_id, std::int64_t episode) {
        return {CastErrorKind::EpisodeNotFound, {}, movie_id, episode};
    }
    static CastError unsupported(std::string message) {
        return {CastErrorKind::Unsupported, std::move(message), 0, 0};
    }
    static CastError pairing_required(std::string device) {
        return {CastErrorKind::PairingRequired, std::move(device), 0, 0};
    }
    static CastError busy() { return {CastErrorKind::Busy, {}, 0, 0}; }
    static CastError timeout() { return {CastErrorKind::Timeout, {}, 0, 0}; }
    static CastError not_streamable() { return {CastErrorKind::NotStreamable, {}, 0, 0}; }
    static CastError session_changed() { return {CastErrorKind::SessionChanged, {}, 0, 0}; }
    // Every failure of talking to a receiver, or of a step without a kind of its own; the
    // message is the whole text.
    static CastError protocol(std::string message) {
        return {CastErrorKind::Protocol, std::move(message), 0, 0};
    }

    bool operator==(const CastError&) const = default;
};

// The outcome of a cast operation that answers the session.
using CastResult = std::expected<CastState, CastError>;

// "deviceNotFound", "serverNotRunning", … as the JSON "kind".
std::string_view cast_error_kind_name(CastErrorKind kind);

// The human-readable text, for standard-error lines only; the pages get the JSON object.
std::string cast_error_message(const CastError& error);

// 404, 503, 404, 404, 400, 409, 503, 504, 400, 409, 502 in kind order.
unsigned cast_error_status(CastErrorKind kind);

// {"kind": …} followed by the kind's own fields and nothing else.
util::Json cast_error_json(const CastError& error);

// The result with an error turned into its JSON object: what the desktop commands reject with.
std::expected<CastState, util::Json> serialize_cast_error(const CastResult& result);

// How a failed HLS conversion start reads as a cast failure.
CastError cast_error_from_hls(const transcode::HlsError& error);

// A stream start refused the movie's file: it is gone, or it lies outside every place folder.
inline constexpr std::string_view file_refused_cast_message =
    "file not found in the library folders";

inline constexpr std::string_view transcode_disabled_cast_message =
    "Hardware-accelerated transcoding is off \u2014 turn it on in the app, then cast";

} // namespace movanith::cast
