#pragma once

// Start at login: an XDG autostart entry, $XDG_CONFIG_HOME/autostart/<name>.desktop, that starts
// the executable without arguments.

#include "util/error.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace movanith::platform {

// One argument of a desktop entry's Exec key, quoted so that launchers hand exactly `argument`
// to the program (blanks, quotes, "\", "$", "`" and "%" included).
std::string desktop_exec_argument(std::string_view argument);

// Where the entry of the product `name` lives.
util::Result<std::filesystem::path> autostart_entry_path(std::string_view name);

// Enabled: the entry is a regular file that does not say Hidden=true. Errors read
// "read start at login: …".
util::Result<bool> autostart_is_enabled(std::string_view name);

// Writes the entry for `executable` (default: executable_path()) atomically, making the folder
// when it is missing; a link at the entry's path is replaced, never followed. Errors read
// "enable start at login: …".
util::Status autostart_enable(std::string_view name);
util::Status autostart_enable(std::string_view name, const std::filesystem::path& executable);

// Removes the entry; a missing one is fine. Errors read "disable start at login: …".
util::Status autostart_disable(std::string_view name);

} // namespace movanith::platform
