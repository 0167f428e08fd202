#pragma once

// Folders the program finds on the system. Nothing here creates a folder.

#include "util/error.hpp"

#include <filesystem>

namespace movanith::platform {

// The running executable's path, "/proc/self/exe" as read once when the program started: after
// the file is replaced the link would read "… (deleted)", this value stays the installed path.
util::Result<std::filesystem::path> executable_path();

// The folder holding the running executable (the folder of executable_path()).
util::Result<std::filesystem::path> executable_dir();

// The per-user data folder (XDG_DATA_HOME when set and not empty, else ~/.local/share) joined with
// "com.movanith.desktop". Errors carry the context "resolve app_data_dir".
util::Result<std::filesystem::path> resolve_app_data_dir();

// The system temporary folder: TMPDIR when set and not empty, else "/tmp".
std::filesystem::path system_temp_dir();

} // namespace movanith::platform
