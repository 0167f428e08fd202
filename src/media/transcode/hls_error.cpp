/*
 * Turns an HlsError into a readable sentence or an HTTP-style reply. For a reply, the status is
 * picked from the kind, then the JSON body is built around the kind's name. No state is kept, so
 * calls need no lock or order.
 */
#include "media/transcode/hls_error.hpp"

namespace movanith::transcode {

std::string_view hls_error_kind_name(HlsErrorKind kind) {
    switch (kind) {
    case HlsErrorKind::Busy:
        return "busy";
    case HlsErrorKind::NotStreamable:
        return "notStreamable";
    case HlsErrorKind::TranscodeDisabled:
        return "transcodeDisabled";
    case HlsErrorKind::Spawn:
        return "spawn";
    case HlsErrorKind::Timeout:
        return "timeout";
    case HlsErrorKind::SizeLimit:
        return "sizeLimit";
    }
    // Reached only by a value outside the enumerators; it then reads as a spawn failure.
    return "spawn";
}

std::string hls_error_message(const HlsError& error) {
    switch (error.kind) {
    case HlsErrorKind::Busy:
        // The 2 repeats the table limit in evict_for; change both together.
        return "transcode busy: 2 sessions already running";
    case HlsErrorKind::NotStreamable:
        return "movie plays directly; no session needed";
    case HlsErrorKind::TranscodeDisabled:
        return "hardware transcode is turned off";
    case HlsErrorKind::Spawn:
        return "spawn ffmpeg: " + error.message;
    case HlsErrorKind::Timeout:
        return "ffmpeg produced no playlist in time";
    case HlsErrorKind::SizeLimit:
        return "Playback reached the temporary storage limit. Stop casting and try another file.";
    }
    return {};
}

HlsError clone_hls_error(const HlsError& error) {
    return error;
}

util::Json hls_error_json(const HlsError& error) {
    util::Json json = util::Json::object();
    json["kind"] = std::string(hls_error_kind_name(error.kind));
    // The message goes out bare, without the "spawn ffmpeg: " prefix that hls_error_message adds.
    if (error.kind == HlsErrorKind::Spawn) {
        json["message"] = error.message;
    }
    return json;
}

HlsErrorReply hls_error_response(unsigned status, const HlsError& error) {
    return HlsErrorReply{status, std::string(hls_error_content_type),
                         util::json_text(hls_error_json(error))};
}

unsigned hls_error_session_status(const HlsError& error) {
    switch (error.kind) {
    case HlsErrorKind::Timeout:
        // touch_hls_session also reports an unknown session id as Timeout, which thus becomes 404.
        return 404;
    case HlsErrorKind::SizeLimit:
        return 507;
    // A newly added kind lands here as 500 unless given its own case.
    default:
        return 500;
    }
}

HlsErrorReply hls_error_status_response(const HlsError& error) {
    return hls_error_response(hls_error_session_status(error), error);
}

} // namespace movanith::transcode
