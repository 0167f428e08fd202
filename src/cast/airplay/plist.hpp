#pragma once

// Numbers out of the property-list XML an AirPlay receiver answers with.

#include <optional>
#include <string_view>

namespace movanith::airplay {

// The value after the first <key> whose text is exactly `key`: its first following sibling
// element, whose trimmed text is a decimal number (optional sign, digits, fraction, exponent).
// Absent when the text is no XML, the key or the value is missing, or the value is no such
// number ("nan", "inf", hexadecimal and out-of-range numbers included).
std::optional<double> plist_value(std::string_view text, std::string_view key);

} // namespace movanith::airplay
