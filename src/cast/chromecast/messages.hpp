#pragma once

// What the program says to a Chromecast and what it reads back: the fixed identifiers, the JSON
// payloads of the messages it sends (keys in the protocol's order) and strict readers of the
// replies it relies on.

#include "cast/chromecast/channel.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace movanith::chromecast {

inline constexpr std::string_view sender_id = "sender-0";
inline constexpr std::string_view platform_receiver = "receiver-0";
inline constexpr std::string_view default_media_receiver = "CC1AD845";
inline constexpr std::string_view connection_namespace = "urn:x-cast:com.google.cast.tp.connection";
inline constexpr std::string_view heartbeat_namespace = "urn:x-cast:com.google.cast.tp.heartbeat";
inline constexpr std::string_view receiver_namespace = "urn:x-cast:com.google.cast.receiver";
inline constexpr std::string_view media_namespace = "urn:x-cast:com.google.cast.media";
inline constexpr std::string_view stream_content_type = "video/mp4";
inline constexpr std::string_view stream_type = "BUFFERED";
inline constexpr std::string_view user_agent = "Movanith";

std::string connect_payload();
std::string close_payload();
std::string ping_payload();
std::string pong_payload();
std::string launch_payload(std::int64_t request_id);
std::string receiver_status_payload(std::int64_t request_id);
// The level clamped to 0.0–1.0 (not a number: 0); "muted" stays null.
std::string set_volume_payload(std::int64_t request_id, double level);
std::string load_payload(std::int64_t request_id, std::string_view session_id,
                         std::string_view url);
std::string media_status_payload(std::int64_t request_id,
                                 std::optional<std::int64_t> media_session_id);
std::string play_payload(std::int64_t request_id, std::int64_t media_session_id);
std::string pause_payload(std::int64_t request_id, std::int64_t media_session_id);
std::string stop_payload(std::int64_t request_id, std::int64_t media_session_id);
// A target that is not finite is sent as 0.
std::string seek_payload(std::int64_t request_id, std::int64_t media_session_id, double seconds);

// The payload of a frame as a JSON object, read strictly. The failure texts never quote the
// payload: a receiver may echo the loaded URL, which holds the media capability.
util::Result<util::Json> read_json_payload(const CastFrame& frame);

// The payload's "requestId" when it is an integer.
std::optional<std::int64_t> reply_request_id(const util::Json& payload);

// Success when the payload's "type" is `expected`; otherwise a failure naming a failure reply with
// its "reason" ("LAUNCH_ERROR (NOT_FOUND)") or any other type ("unexpected reply MEDIA_STATUS").
util::Status expect_reply_type(const util::Json& payload, std::string_view expected);

// One running application of a RECEIVER_STATUS; an id that is missing or not a string is absent.
struct RunningApp {
    std::string app_id;
    std::optional<std::string> session_id;
    std::optional<std::string> transport_id;
};

// "status"."applications" of a RECEIVER_STATUS, in its order; none listed is an empty list.
util::Result<std::vector<RunningApp>> read_running_apps(const util::Json& payload);

// One media session of a MEDIA_STATUS. A "playerState" or "currentTime" of another type reads as
// "" and 0; a "mediaSessionId" that is missing or not an integer is absent.
struct MediaEntry {
    std::optional<std::int64_t> media_session_id;
    std::string player_state;
    double current_time = 0.0;
};

// "status" of a MEDIA_STATUS, in its order.
util::Result<std::vector<MediaEntry>> read_media_entries(const util::Json& payload);

} // namespace movanith::chromecast
