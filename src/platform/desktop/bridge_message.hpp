#pragma once

// The wire form of the page bridge, without any GTK: the page posts one JSON text per call,
// {"cmd": name, "args": {...}} or {"cmd": name, "bytes": base64}; the core answers
// {"ok": true, "value": ...} or {"ok": false, "error": ...} and delivers events by calling the
// user script's delivery function with one JSON string literal.

#include "platform/desktop/invoke.hpp"
#include "util/json.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace movanith::platform::desktop {

// The page refuses to send more than 16 MiB of arguments; base64 and the JSON frame add less
// than half again, so a longer message did not come from our script.
inline constexpr std::size_t max_message_size = 24u * 1024 * 1024;

struct BridgeCall {
    std::string command;
    InvokeArgs args;
};

// A message of the page, read strictly. The error is the page's rejection text.
std::expected<BridgeCall, std::string> parse_bridge_message(std::string_view text);

// Letters, digits, "-", "/", ":" and "_", at least one.
bool valid_event_name(std::string_view name);

// The reply text of one call.
std::string reply_text(bool ok, const util::Json& value);

// The script that hands one event to the page's listeners `ids`. The event travels as a JSON
// string literal, never spliced into the code as it is.
std::string event_delivery_script(std::string_view event, const util::Json& payload,
                                  const std::vector<std::uint64_t>& ids);

// Standard base64 with padding, strictly: no blanks, no other alphabet, no missing padding.
std::optional<std::string> base64_decode(std::string_view text);

} // namespace movanith::platform::desktop
