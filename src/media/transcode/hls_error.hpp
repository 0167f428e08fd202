#pragma once

#include "util/json.hpp"

#include <string>
#include <string_view>

namespace movanith::transcode {

// The failures of an HLS session, in their fixed order (the start route maps statuses by it).
enum class HlsErrorKind {
    Busy,
    NotStreamable,
    TranscodeDisabled,
    Spawn,
    Timeout,
    SizeLimit,
};

struct HlsError {
    HlsErrorKind kind = HlsErrorKind::Spawn;
    std::string message; // only Spawn carries one

    static HlsError busy() { return {HlsErrorKind::Busy, {}}; }
    static HlsError not_streamable() { return {HlsErrorKind::NotStreamable, {}}; }
    static HlsError transcode_disabled() { return {HlsErrorKind::TranscodeDisabled, {}}; }
    static HlsError spawn(std::string message) { return {HlsErrorKind::Spawn, std::move(message)}; }
    static HlsError timeout() { return {HlsErrorKind::Timeout, {}}; }
    static HlsError size_limit() { return {HlsErrorKind::SizeLimit, {}}; }

    bool operator==(const HlsError&) const = default;
};

// "busy", "notStreamable", "transcodeDisabled", "spawn", "timeout", "sizeLimit".
std::string_view hls_error_kind_name(HlsErrorKind kind);

// The human-readable text, e.g. "spawn ffmpeg: " + message.
std::string hls_error_message(const HlsError& error);

HlsError clone_hls_error(const HlsError& error);

// {"kind": ...} plus "message" for spawn only.
util::Json hls_error_json(const HlsError& error);

// A reply of the session routes, kept free of any HTTP library: the server turns it into a
// response with this status, content type and body.
struct HlsErrorReply {
    unsigned status = 500;
    std::string content_type;
    std::string body;
};

inline constexpr std::string_view hls_error_content_type = "application/json";

HlsErrorReply hls_error_response(unsigned status, const HlsError& error);

// Status of the session file and progress routes: 404 timeout, 507 sizeLimit, 500 otherwise.
unsigned hls_error_session_status(const HlsError& error);

HlsErrorReply hls_error_status_response(const HlsError& error);

} // namespace movanith::transcode
