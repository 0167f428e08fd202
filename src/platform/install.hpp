#pragma once

// Installing a downloaded build of the program over the installed one.

#include "util/error.hpp"

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

namespace movanith::platform {

// The names under which an update manifest lists this build's package, preferred first. A plain
// executable has no installer type, so there is one name: "linux-x86_64".
std::span<const std::string_view> update_target_names();

// Replaces the executable at `target` by `package`, which must be an ELF64 x86-64 executable.
// The package goes to a new file in the target's folder (mode and, where allowed, owner of the
// target), is synced and renamed over the target, then the folder is synced; the target is never
// written in place, so a running copy keeps its old file and a failure leaves it untouched. A
// failure removes the new file. A folder we may not write to gives
// "cannot write to <folder>: <system error>".
util::Status install_executable(const std::filesystem::path& target,
                                std::span<const std::uint8_t> package);

} // namespace movanith::platform
