#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace movanith::test {

// Reads a child's output pipe until `text` shows; false at its end or after `limit`. What was
// read is appended to `seen` (for the failure message).
bool wait_for_output(int fd, std::string_view text, std::chrono::seconds limit, std::string& seen);

} // namespace movanith::test
