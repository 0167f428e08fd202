/*
 * Turns a cast failure into the forms its consumers need: a kind name, a readable line, an HTTP
 * status and a JSON object. Each form is chosen by a switch on the kind, which also decides which
 * of the error's fields are read. Failures of an HLS conversion enter through cast_error_from_hls
 * and from then on are handled like the others.
 */
#include "cast/error.hpp"

#include "util/numbers.hpp"

namespace movanith::cast {

std::string_view cast_error_kind_name(CastErrorKind kind) {
    // The switches on the kind have no default, so a compiler can warn when a new kind is left
    // out. The return after the switch covers a value outside the enumeration and treats it as
    // Protocol, the default kind of a CastError.
    switch (kind) {
    case CastErrorKind::DeviceNotFound:
        return "deviceNotFound";
    case CastErrorKind::ServerNotRunning:
        return "serverNotRunning";
    case CastErrorKind::MovieNotFound:
        return "movieNotFound";
    case CastErrorKind::EpisodeNotFound:
        return "episodeNotFound";
    case CastErrorKind::Unsupported:
        return "unsupported";
    case CastErrorKind::PairingRequired:
        return "pairingRequired";
    case CastErrorKind::Busy:
        return "busy";
    case CastErrorKind::Timeout:
        return "timeout";
    case CastErrorKind::NotStreamable:
        return "notStreamable";
    case CastErrorKind::SessionChanged:
        return "sessionChanged";
    case CastErrorKind::Protocol:
        return "protocol";
    }
    return "protocol";
}

std::string cast_error_message(const CastError& error) {
    switch (error.kind) {
    case CastErrorKind::DeviceNotFound:
        return "device not found: " + error.text;
    case CastErrorKind::ServerNotRunning:
        return "LAN server not running";
    case CastErrorKind::MovieNotFound:
        return "movie not found: " + util::format_int(error.movie_id);
    // Movie 42 and episode 3 read "episode 3 not found for movie 42", the reverse of the argument
    // order of episode_not_found.
    case CastErrorKind::EpisodeNotFound:
        return "episode " + util::format_int(error.episode) + " not found for movie " +
               util::format_int(error.movie_id);
    case CastErrorKind::Unsupported:
        return "unsupported: " + error.text;
    case CastErrorKind::PairingRequired:
        return error.text + " requires AirPlay pairing";
    case CastErrorKind::Busy:
        return "transcode queue is full";
    case CastErrorKind::Timeout:
        return "transcode timed out";
    case CastErrorKind::NotStreamable:
        return "movie cannot be streamed to this device";
    case CastErrorKind::SessionChanged:
        return "the cast session changed before this control ran";
    case CastErrorKind::Protocol:
        return error.text;
    }
    return error.text;
}

unsigned cast_error_status(CastErrorKind kind) {
    // 404 stands for something that does not exist, 400 for a request that cannot be met as asked,
    // 409 for a conflict with the present state, and 503 for a condition that may pass. Protocol
    // gives 502, as for a gateway whose other side failed.
    switch (kind) {
    case CastErrorKind::DeviceNotFound:
    case CastErrorKind::MovieNotFound:
    case CastErrorKind::EpisodeNotFound:
        return 404;
    case CastErrorKind::ServerNotRunning:
    case CastErrorKind::Busy:
        return 503;
    case CastErrorKind::Unsupported:
    case CastErrorKind::NotStreamable:
        return 400;
    case CastErrorKind::PairingRequired:
    case CastErrorKind::SessionChanged:
        return 409;
    case CastErrorKind::Timeout:
        return 504;
    case CastErrorKind::Protocol:
        return 502;
    }
    return 502;
}

util::Json cast_error_json(const CastError& error) {
    util::Json json = util::Json::object();
    json["kind"] = std::string(cast_error_kind_name(error.kind));
    // Only fields that carry meaning for the kind are written, so the zero ids of other kinds
    // never reach a reader. Movie 42 and episode 3 give kind "episodeNotFound", movieId 42 and
    // episode 3.
    switch (error.kind) {
    case CastErrorKind::DeviceNotFound:
        json["id"] = error.text;
        break;
    case CastErrorKind::MovieNotFound:
        // Here "id" is a number, while for an unknown device it is a string, so a reader must look
        // at the kind first.
        json["id"] = error.movie_id;
        break;
    case CastErrorKind::EpisodeNotFound:
        json["movieId"] = error.movie_id;
        json["episode"] = error.episode;
        break;
    case CastErrorKind::Unsupported:
    case CastErrorKind::Protocol:
        // The bare text, without the "unsupported: " prefix that cast_error_message puts before
        // it.
        json["message"] = error.text;
        break;
    case CastErrorKind::PairingRequired:
        json["device"] = error.text;
        break;
    case CastErrorKind::ServerNotRunning:
    case CastErrorKind::Busy:
    case CastErrorKind::Timeout:
    case CastErrorKind::NotStreamable:
    case CastErrorKind::SessionChanged:
        break;
    }
    return json;
}

std::expected<CastState, util::Json> serialize_cast_error(const CastResult& result) {
    if (!result) {
        return std::unexpected(cast_error_json(result.error()));
    }
    return *result;
}

CastError cast_error_from_hls(const transcode::HlsError& error) {
    // Busy, NotStreamable and Timeout have cast kinds of their own without a text, so the HLS
    // message is dropped for them. The kinds without a counterpart become Protocol and keep their
    // details in the text.
    switch (error.kind) {
    case transcode::HlsErrorKind::Busy:
        return CastError::busy();
    case transcode::HlsErrorKind::NotStreamable:
        return CastError::not_streamable();
    case transcode::HlsErrorKind::TranscodeDisabled:
        // The fixed text takes the place of the HLS message, and the failure is answered with 400
        // instead of the 502 of a conversion that could not be started.
        return CastError::unsupported(std::string(transcode_disabled_cast_message));
    case transcode::HlsErrorKind::Spawn:
        return CastError::protocol("spawn ffmpeg: " + error.message);
    case transcode::HlsErrorKind::Timeout:
        return CastError::timeout();
    case transcode::HlsErrorKind::SizeLimit:
        return CastError::protocol(transcode::hls_error_message(error));
    }
    return CastError::protocol(transcode::hls_error_message(error));
}

} // namespace movanith::cast
