#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace movanith::test {

// Reads a child's output pipe until `text` shows in `seen`, to which what is read is appended (a
// text read by an earlier wait counts); false at the pipe's end or after `limit`.
bool wait_for_output(int fd, std::string_view text, std::chrono::seconds limit, std::string& seen);

} // namespace movanith::test
