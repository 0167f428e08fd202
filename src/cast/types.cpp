#include "cast/types.hpp"

namespace movanith::cast {

namespace {

template <class T> util::Json optional_json(const std::optional<T>& value) {
    return value ? util::Json(*value) : util::Json(nullptr);
}

} // namespace

CastState initial_cast_state() {
    return CastState{};
}

CastState clone_cast_state(const CastState& state) {
    return state;
}

util::Json serialize_cast_state_ipc(const CastState& state) {
    util::Json json = util::Json::object();
    json["deviceId"] = optional_json(state.device_id);
    json["deviceName"] = optional_json(state.device_name);
    json["movieId"] = optional_json(state.movie_id);
    json["episode"] = state.episode;
    json["title"] = optional_json(state.title);
    json["playing"] = state.playing;
    // A non-finite number is written as null by the JSON writer.
    json["positionSecs"] = state.position_secs;
    json["volume"] = state.volume;
    json["mode"] = optional_json(state.mode);
    json["streamError"] = optional_json(state.stream_error);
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
