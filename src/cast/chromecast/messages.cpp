/*
 * Builds the JSON text of outgoing Cast messages and reads the replies. Payload builders start
 * from a small shared object and add their own members before turning it into text. On the way
 * back, read_json_payload turns a frame into an object; reply_request_id and expect_reply_type
 * then tell which request it answers and whether it has the wanted type, and read_running_apps or
 * read_media_entries extract the content. The functions keep no state, so request numbers and
 * session ids come from the caller.
 */
#include "cast/chromecast/messages.hpp"

#include "util/text.hpp"

#include <algorithm>
#include <cmath>

namespace movanith::chromecast {

using util::Json;

namespace {

// For messages that carry no request number, so a reply cannot be matched to them by "requestId".
std::string typed(std::string_view type) {
    Json payload = Json::object();
    payload["type"] = type;
    return util::json_text(payload);
}

Json request(std::int64_t request_id) {
    Json payload = Json::object();
    payload["requestId"] = request_id;
    return payload;
}

// Common start of the commands aimed at one media session; the caller adds what is specific to the
// command and turns the object into text.
Json media_command(std::int64_t request_id, std::int64_t media_session_id, std::string_view type) {
    Json payload = request(request_id);
    payload["mediaSessionId"] = media_session_id;
    payload["type"] = type;
    return payload;
}

// Reply types and reasons are protocol tokens; anything else the device put there is not
// repeated, since it may be an echo of what was sent.
bool is_token(const Json& value) {
    if (!value.is_string()) {
        return false;
    }
    const auto& text = value.get_ref<const std::string&>();
    // The character set is what keeps echoed content out: "LOAD_FAILED" passes, while a URL fails
    // at its first ':' and a sentence at its first space. The length limit bounds what reaches an
    // error text.
    return !text.empty() && text.size() <= 64 && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '_';
    });
}

// A missing member and one of another type look the same to the caller; an empty string counts as
// present.
std::optional<std::string> string_member(const Json& object, std::string_view key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) {
        return std::nullopt;
    }
    return it->get<std::string>();
}

} // namespace

std::string connect_payload() {
    Json payload = Json::object();
    payload["type"] = "CONNECT";
    payload["userAgent"] = user_agent;
    return util::json_text(payload);
}

std::string close_payload() {
    Json payload = Json::object();
    payload["type"] = "CLOSE";
    payload["userAgent"] = user_agent;
    return util::json_text(payload);
}

std::string ping_payload() {
    return typed("PING");
}
std::string pong_payload() {
    return typed("PONG");
}

std::string launch_payload(std::int64_t request_id) {
    Json payload = request(request_id);
    payload["type"] = "LAUNCH";
    payload["appId"] = default_media_receiver;
    return util::json_text(payload);
}

std::string receiver_status_payload(std::int64_t request_id) {
    Json payload = request(request_id);
    payload["type"] = "GET_STATUS";
    return util::json_text(payload);
}

std::string set_volume_payload(std::int64_t request_id, double level) {
    // NaN needs its own test because std::clamp would hand it back unchanged, and JSON has no
    // number for it. Otherwise 1.5 becomes 1.0 and -0.2 becomes 0.0.
    const double clamped = std::isnan(level) ? 0.0 : std::clamp(level, 0.0, 1.0);
    Json payload = request(request_id);
    payload["type"] = "SET_VOLUME";
    Json volume = Json::object();
    volume["level"] = clamped;
    volume["muted"] = nullptr;
    payload["volume"] = std::move(volume);
    return util::json_text(payload);
}

std::string load_payload(std::int64_t request_id, std::string_view session_id,
                         std::string_view url) {
    Json payload = request(request_id);
    payload["sessionId"] = session_id;
    payload["type"] = "LOAD";
    Json media = Json::object();
    media["contentId"] = url;
    media["streamType"] = stream_type;
    media["contentType"] = stream_content_type;
    payload["media"] = std::move(media);
    payload["currentTime"] = 0.0;
    payload["customData"] = Json::object();
    payload["autoplay"] = true;
    return util::json_text(payload);
}

std::string media_status_payload(std::int64_t request_id,
                                 std::optional<std::int64_t> media_session_id) {
    Json payload = request(request_id);
    payload["type"] = "GET_STATUS";
    // Without an id the member is left out altogether, not sent as null.
    if (media_session_id) {
        payload["mediaSessionId"] = *media_session_id;
    }
    return util::json_text(payload);
}

std::string play_payload(std::int64_t request_id, std::int64_t media_session_id) {
    Json payload = media_command(request_id, media_session_id, "PLAY");
    payload["customData"] = Json::object();
    return util::json_text(payload);
}

std::string pause_payload(std::int64_t request_id, std::int64_t media_session_id) {
    Json payload = media_command(request_id, media_session_id, "PAUSE");
    payload["customData"] = Json::object();
    return util::json_text(payload);
}

std::string stop_payload(std::int64_t request_id, std::int64_t media_session_id) {
    Json payload = media_command(request_id, media_session_id, "STOP");
    payload["customData"] = Json::object();
    return util::json_text(payload);
}

std::string seek_payload(std::int64_t request_id, std::int64_t media_session_id, double seconds) {
    Json payload = media_command(request_id, media_session_id, "SEEK");
    payload["resumeState"] = nullptr;
    // JSON can write neither infinity nor NaN. Finite values go out as given, negative ones
    // included, with no check against the length of the media.
    payload["currentTime"] = std::isfinite(seconds) ? seconds : 0.0;
    payload["customData"] = Json::object();
    return util::json_text(payload);
}

util::Result<Json> read_json_payload(const CastFrame& frame) {
    if (frame.payload_type != PayloadType::String) {
        return util::fail("binary payload");
    }
    auto parsed = util::parse_json_strict(frame.payload);
    if (!parsed) {
        if (parsed.error().kind == util::JsonReadErrorKind::Data) {
            // It can quote a key of the payload, which reaches standard error.
            return util::fail("payload: " + util::escape_controls(parsed.error().message));
        }
        return util::fail("payload is not JSON");
    }
    // The readers below look members up by name, so valid JSON such as an array or a bare number
    // is refused here.
    if (!parsed->is_object()) {
        return util::fail("payload is not a JSON object");
    }
    return std::move(*parsed);
}

// A missing id and one that does not convert to an integer both give nullopt, so such a message
// matches no request.
std::optional<std::int64_t> reply_request_id(const Json& payload) {
    auto it = payload.find("requestId");
    if (it == payload.end()) {
        return std::nullopt;
    }
    auto id = util::json_as<std::int64_t>(*it);
    if (!id) {
        return std::nullopt;
    }
    return *id;
}

util::Status expect_reply_type(const Json& payload, std::string_view expected) {
    auto type = payload.find("type");
    if (type != payload.end() && type->is_string() && *type == expected) {
        return {};
    }
    // Without a usable type nothing from the device is repeated, and "reason" is not looked at
    // either.
    if (type == payload.end() || !is_token(*type)) {
        return util::fail("unexpected reply");
    }
    static constexpr std::string_view failures[] = {
        "LAUNCH_ERROR", "INVALID_REQUEST", "LOAD_FAILED", "LOAD_CANCELLED", "INVALID_PLAYER_STATE"};
    std::string text = type->get<std::string>();
    // Known failure types stand alone, others get a prefix: "LOAD_CANCELLED" stays as it is, while
    // "CLOSE" becomes "unexpected reply CLOSE".
    if (std::find(std::begin(failures), std::end(failures), text) == std::end(failures)) {
        text = "unexpected reply " + text;
    }
    auto reason = payload.find("reason");
    // A reason that is not a token is dropped silently; the failure is still reported by its type.
    if (reason != payload.end() && is_token(*reason)) {
        text += " (" + reason->get<std::string>() + ")";
    }
    return util::fail(std::move(text));
}

util::Result<std::vector<RunningApp>> read_running_apps(const Json& payload) {
    std::vector<RunningApp> apps;
    auto status = payload.find("status");
    // A missing "status" or "applications" means nothing is running and succeeds with an empty
    // list; either one present with the wrong type is a failure.
    if (status == payload.end()) {
        return apps;
    }
    if (!status->is_object()) {
        return util::fail("receiver status is not an object");
    }
    auto list = status->find("applications");
    if (list == status->end()) {
        return apps;
    }
    if (!list->is_array()) {
        return util::fail("applications is not a list");
    }
    // One entry that is not an object fails the whole reading, and the applications collected
    // before it are discarded.
    for (const Json& entry : *list) {
        if (!entry.is_object()) {
            return util::fail("application is not an object");
        }
        // A missing appId becomes "", whereas the session and transport ids stay absent, so a
        // caller must test them before addressing the application.
        apps.push_back({string_member(entry, "appId").value_or(""),
                        string_member(entry, "sessionId"), string_member(entry, "transportId")});
    }
    return apps;
}

util::Result<std::vector<MediaEntry>> read_media_entries(const Json& payload) {
    std::vector<MediaEntry> entries;
    // Here "status" is itself the list of sessions, unlike in a receiver status, where it is an
    // object holding one.
    auto list = payload.find("status");
    if (list == payload.end()) {
        return entries;
    }
    if (!list->is_array()) {
        return util::fail("media status is not a list");
    }
    for (const Json& item : *list) {
        if (!item.is_object()) {
            return util::fail("media status entry is not an object");
        }
        MediaEntry entry;
        // An entry without a usable id is kept in the list with the id absent, so callers must
        // check it before sending a command to that session.
        if (auto id = item.find("mediaSessionId"); id != item.end()) {
            if (auto value = util::json_as<std::int64_t>(*id)) {
                entry.media_session_id = *value;
            }
        }
        entry.player_state = string_member(item, "playerState").value_or("");
        if (auto time = item.find("currentTime"); time != item.end()) {
            // Conversion failure and a non-finite number both end as 0, so current_time is always
            // finite.
            const double seconds = util::json_as<double>(*time).value_or(0.0);
            entry.current_time = std::isfinite(seconds) ? seconds : 0.0;
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

} // namespace movanith::chromecast
