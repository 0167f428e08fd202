/*
 * Builds the JSON objects for the cast session and for a discovered receiver, and supplies the
 * empty state that a session starts from. Both serialisers write their object key by key, so a
 * member added to either struct stays out of the JSON until it gets a line here.
 */
#include "cast/types.hpp"

namespace movanith::cast {

CastState initial_cast_state() {
    // The values come from the struct's member initialisers; changing one there also changes what
    // the poller resets an ended playback to.
    return CastState{};
}

CastState clone_cast_state(const CastState& state) {
    return state;
}

util::Json serialize_cast_state_ipc(const CastState& state) {
    util::Json json = util::Json::object();
    json["deviceId"] = util::json_or_null(state.device_id);
    json["deviceName"] = util::json_or_null(state.device_name);
    json["movieId"] = util::json_or_null(state.movie_id);
    json["episode"] = state.episode;
    json["title"] = util::json_or_null(state.title);
    json["playing"] = state.playing;
    // A non-finite number is written as null by the JSON writer.
    json["positionSecs"] = state.position_secs;
    json["volume"] = state.volume;
    json["mode"] = util::json_or_null(state.mode);
    json["streamError"] = util::json_or_null(state.stream_error);
    return json;
}

std::string_view cast_protocol_name(CastProtocol protocol) {
    switch (protocol) {
    case CastProtocol::Dlna:
        return "dlna";
    case CastProtocol::Chromecast:
        return "chromecast";
    case CastProtocol::AirPlay:
        return "airplay";
    }
    // Reached only by a value outside the enumerators. Without a default label in the switch, a
    // compiler can warn when a new protocol has no case.
    return "dlna";
}

CastDevice clone_cast_device(const CastDevice& device) {
    return device;
}

util::Json serialize_cast_device(const CastDevice& device) {
    util::Json capabilities = util::Json::object();
    capabilities["pause"] = device.capabilities.pause;
    capabilities["seek"] = device.capabilities.seek;
    capabilities["volume"] = device.capabilities.volume;

    util::Json json = util::Json::object();
    json["id"] = device.id;
    json["name"] = device.name;
    json["protocol"] = std::string(cast_protocol_name(device.protocol));
    json["address"] = device.address;
    json["capabilities"] = std::move(capabilities);
    json["online"] = device.online;
    return json;
}

} // namespace movanith::cast
