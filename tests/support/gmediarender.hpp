#pragma once

// Debian's gmediarender as the DLNA renderer of a test, in a network namespace on that
// namespace's end of a veth pair (it refuses loopback), its output in a log file.

#include "platform/process.hpp"
#include "support/netns.hpp"
#include "util/error.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

namespace movanith::test {

struct GmediarenderOptions {
    std::string name;
    std::string uuid; // without "uuid:"
    std::uint16_t port = 49494;
    std::filesystem::path log; // its standard output and error, appended
};

// Starts gmediarender once `end` can be bound to and returns once it serves its own description
// (its ready line differs between versions), so that SSDP searches and SOAP calls reach it. The
// failure says what was waited for and shows the end of its log.
util::Result<platform::ChildProcess>
start_gmediarender(const Netns& ns, const VethEnd& end, const GmediarenderOptions& options,
                   std::chrono::seconds limit = std::chrono::seconds(90));

} // namespace movanith::test
