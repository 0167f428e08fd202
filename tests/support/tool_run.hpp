#pragma once

#include "platform/process.hpp"

#include <chrono>
#include <expected>
#include <string>
#include <vector>

namespace movanith::test {

// A tool run to its end with both streams captured, as platform::run_captured, but killed at
// `limit`: a tool that waits for something that never comes (xdotool's --sync on a window that
// does not change, a display that stopped answering) then fails the test with the command and
// what it printed, instead of holding the test until ctest's limit. The limit is what a loaded
// machine may need; a quick tool costs nothing more.
std::expected<platform::CapturedRun, platform::RunError>
run_tool(const std::string& program, const std::vector<std::string>& args,
         std::chrono::seconds limit = std::chrono::seconds(120));

// "program arg arg ..." for messages.
std::string command_text(const std::string& program, const std::vector<std::string>& args);

} // namespace movanith::test
