#pragma once

// Cast commands to a Chromecast: each operation opens its own channel to the device, connects to
// the platform receiver, does its work, closes the receiver channel and drops the connection.
// Blocking: they run on the blocking pool. Every wait is bounded by the timing given.

#include "cast/chromecast/channel.hpp"
#include "cast/error.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace movanith::chromecast {

struct ChromecastTiming {
    Clock::time_point deadline;              // the whole operation, its close included
    std::chrono::milliseconds connect{5000}; // TCP connection and TLS handshake
    std::chrono::milliseconds reply{5000};   // each send and each awaited reply
    std::chrono::milliseconds close{250};    // kept at the end of the deadline for the close
};

// The usual limits with the deadline `operation` from now.
ChromecastTiming chromecast_timing(std::chrono::milliseconds operation = std::chrono::seconds(15));

using Outcome = std::expected<void, cast::CastError>;

struct ChromecastStatus {
    double position_secs = 0.0;
    bool playing = false;
};

// "chromecast " + step + ": " + text, kind protocol.
cast::CastError chromecast_error(std::string_view step, std::string_view text);

// An open channel with the platform receiver connected, and the request numbers of this one
// operation (from 1).
struct ChromecastConnection {
    CastChannel channel;
    ChromecastTiming timing;
    std::int64_t next_request_id = 1;
};

// TLS connection, connect to the platform receiver, ping; steps "connect", "connect channel",
// "ping". Nothing more is sent after a failure.
std::expected<ChromecastConnection, cast::CastError>
chromecast_open(std::string_view host, std::uint16_t port, const ChromecastTiming& timing);

// CLOSE to the platform receiver, its outcome ignored; the connection is dropped.
void chromecast_close(ChromecastConnection connection);

// The running application's transport id and its first media session.
struct MediaSessionRef {
    std::string transport_id;
    std::int64_t media_session_id = 0;
};

std::expected<MediaSessionRef, cast::CastError>
chromecast_media_status(ChromecastConnection& connection);

Outcome chromecast_launch_and_load(std::string_view host, std::uint16_t port, std::string_view url,
                                   const ChromecastTiming& timing = chromecast_timing());
Outcome chromecast_play(std::string_view host, std::uint16_t port,
                        const ChromecastTiming& timing = chromecast_timing());
Outcome chromecast_pause(std::string_view host, std::uint16_t port,
                         const ChromecastTiming& timing = chromecast_timing());
Outcome chromecast_stop(std::string_view host, std::uint16_t port,
                        const ChromecastTiming& timing = chromecast_timing());
Outcome chromecast_seek(std::string_view host, std::uint16_t port, double seconds,
                        const ChromecastTiming& timing = chromecast_timing());
Outcome chromecast_set_volume(std::string_view host, std::uint16_t port, double level,
                              const ChromecastTiming& timing = chromecast_timing());
std::expected<ChromecastStatus, cast::CastError>
chromecast_status(std::string_view host, std::uint16_t port,
                  const ChromecastTiming& timing = chromecast_timing());

} // namespace movanith::chromecast
