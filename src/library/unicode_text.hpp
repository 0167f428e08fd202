#pragma once

// Unicode helpers for names taken from the file system (valid UTF-8 expected; invalid bytes are
// replaced first by the callers that need it).

#include <string>
#include <string_view>

namespace movanith::library {

// Full Unicode lower-casing, independent of any locale.
std::string unicode_lower(std::string_view text);

// The text without its trailing numeric characters (decimal digits, letter and other numbers).
std::string_view trim_trailing_numeric(std::string_view text);

// Whether the text holds a letter or a numeric character.
bool has_alphanumeric(std::string_view text);

} // namespace movanith::library
