#pragma once

// Discovered receivers as device records, and the name of a UPnP renderer from its description.

#include "cast/types.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace movanith::discovery {

// Receivers name themselves; a name goes into every cast event, so it is cut to this many
// characters.
inline constexpr std::size_t max_receiver_name = 256;

// id "<protocol>:<address>", the name cut to `max_receiver_name` characters, the three
// capabilities true, online.
cast::CastDevice new_cast_device(std::string name, cast::CastProtocol protocol,
                                 std::string address);

inline constexpr std::string_view default_dlna_name = "DLNA device";

// The first friendlyName of a device description (local name, ASCII case ignored), trimmed and
// possibly empty; "DLNA device" when the text is not XML or has no such element with text.
std::string description_friendly_name(std::string_view description);

} // namespace movanith::discovery
