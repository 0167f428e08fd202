#pragma once

// Folders the program finds on the system. Only make_private_dir creates one.

#include "util/error.hpp"

#include <filesystem>
#include <optional>

namespace movanith::platform {

// The running executable's path, "/proc/self/exe" as read once when the program started: after
// the file is replaced the link would read "… (deleted)", this value stays the installed path.
util::Result<std::filesystem::path> executable_path();

// The folder holding the running executable (the folder of executable_path()).
util::Result<std::filesystem::path> executable_dir();

// The per-user data folder (XDG_DATA_HOME when it is an absolute path, else ~/.local/share) joined
// with "com.movanith.desktop". Errors carry the context "resolve app_data_dir".
util::Result<std::filesystem::path> resolve_app_data_dir();

// The system temporary folder: TMPDIR when set and not empty, else "/tmp".
std::filesystem::path system_temp_dir();

// The per-user configuration folder: XDG_CONFIG_HOME when it is an absolute path, else
// ~/.config.
util::Result<std::filesystem::path> config_home();

// The per-user runtime folder: XDG_RUNTIME_DIR when it is an absolute path, else none.
std::optional<std::filesystem::path> runtime_dir();

// The user's private folder inside the system temporary folder, "movanith-<uid>".
std::filesystem::path user_temp_dir();

// A folder only we may enter: a real folder (not a link) of ours; one that others may enter is
// narrowed to 0700.
util::Status check_private_dir(const std::filesystem::path& dir);

// Creates `dir` with mode 0700 when it is missing, then checks it as check_private_dir does.
util::Status make_private_dir(const std::filesystem::path& dir);

} // namespace movanith::platform
