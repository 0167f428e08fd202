#pragma once

#include <string_view>

namespace movanith::util {

// Writes `text` and a line feed to standard error in one write, so lines of different threads
// never interleave. Never pass a capability or anything that can hold one.
void log_line(std::string_view text);

} // namespace movanith::util
