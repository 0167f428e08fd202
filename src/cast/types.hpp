#pragma once

// The vocabulary that casting, the LAN routes and the desktop commands share: the cast session as
// the pages see it, a discovered receiver, the controls applied to a cast and the commands sent to
// a receiver. Plain values: copied, serialised and compared, owning no resources.

#include "util/json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace movanith::cast {

// The one cast session of the application; every change reaches the pages as a "cast" event.
struct CastState {
    std::optional<std::string> device_id;
    std::optional<std::string> device_name;
    std::optional<std::int64_t> movie_id; // nothing while no movie is loaded
    std::int64_t episode = 0;             // 0: the movie itself
    std::optional<std::string> title;
    bool playing = false;
    double position_secs = 0.0;
    double volume = 1.0;             // 0.0 to 1.0
    std::optional<std::string> mode; // "direct", "remux" or "transcode"
    std::optional<std::string> stream_error;
    // The HLS session feeding the receiver; internal, never serialised.
    std::optional<std::string> hls_session_id;

    bool operator==(const CastState&) const = default;
};

// Every text and the movie empty, episode 0, position 0.0, volume 1.0, not playing.
CastState initial_cast_state();
CastState clone_cast_state(const CastState& state);

// {"deviceId", "deviceName", "movieId", "episode", "title", "playing", "positionSecs", "volume",
//  "mode", "streamError"}: always these ten keys in this order, null for what is absent.
util::Json serialize_cast_state_ipc(const CastState& state);

enum class CastProtocol { Dlna, Chromecast, AirPlay };

// "dlna", "chromecast", "airplay".
std::string_view cast_protocol_name(CastProtocol protocol);

struct CastCapabilities {
    bool pause = false;
    bool seek = false;
    bool volume = false;

    bool operator==(const CastCapabilities&) const = default;
};

// A discovered receiver, the value type of the hub's device table.
struct CastDevice {
    std::string id; // the device table's key
    std::string name;
    CastProtocol protocol = CastProtocol::Dlna;
    // dlna: the URL of the UPnP device description; chromecast, airplay: "host:port".
    std::string address;
    CastCapabilities capabilities;
    bool online = false;

    bool operator==(const CastDevice&) const = default;
};

CastDevice clone_cast_device(const CastDevice& device);

// {"id", "name", "protocol", "address", "capabilities": {"pause", "seek", "volume"}, "online"}
util::Json serialize_cast_device(const CastDevice& device);

// A control applied to the running cast. Never serialised.
enum class CastActionKind { Pause, Stop, Seek, Volume };

struct CastAction {
    CastActionKind kind = CastActionKind::Pause;
    double value = 0.0; // Seek: target position in seconds; Volume: the level asked for

    static CastAction pause() { return {CastActionKind::Pause, 0.0}; }
    static CastAction stop() { return {CastActionKind::Stop, 0.0}; }
    static CastAction seek(double position_secs) { return {CastActionKind::Seek, position_secs}; }
    static CastAction volume(double level) { return {CastActionKind::Volume, level}; }
};

// What to do on a receiver. The texts are borrowed from the caller for the duration of the call.
// Play: go on from where the receiver paused, with the media it holds.
enum class ReceiverCommandKind { Load, Play, Pause, Stop, Seek, Volume };

struct ReceiverCommand {
    ReceiverCommandKind kind = ReceiverCommandKind::Stop;
    std::string_view url;   // Load: the media address the receiver fetches
    std::string_view title; // Load: the movie's title
    double value = 0.0;     // Seek: position in seconds; Volume: level, as the caller gave it

    static ReceiverCommand load(std::string_view url, std::string_view title) {
        return {ReceiverCommandKind::Load, url, title, 0.0};
    }
    static ReceiverCommand play() { return {ReceiverCommandKind::Play, {}, {}, 0.0}; }
    static ReceiverCommand pause() { return {ReceiverCommandKind::Pause, {}, {}, 0.0}; }
    static ReceiverCommand stop() { return {ReceiverCommandKind::Stop, {}, {}, 0.0}; }
    static ReceiverCommand seek(double position_secs) {
        return {ReceiverCommandKind::Seek, {}, {}, position_secs};
    }
    static ReceiverCommand volume(double level) {
        return {ReceiverCommandKind::Volume, {}, {}, level};
    }
};

// What a receiver status query reports. A query that cannot tell gives no state at all
// (std::nullopt), which is not Stopped.
enum class TransportState { Playing, Paused, Stopped };

} // namespace movanith::cast
