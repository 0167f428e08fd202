#pragma once

// Writing a file so that readers see either the old content or the whole new one.

#include "platform/unique_fd.hpp"
#include "util/error.hpp"

#include <sys/types.h>

#include <filesystem>
#include <string_view>

namespace movanith::platform {

// A new file in `folder` with a random name beginning with `stem`, created exclusively (never
// through a link), removed again when the object goes without `keep`.
struct PendingFile {
    std::filesystem::path path;
    UniqueFd fd;
    bool keep = false;

    PendingFile() = default;
    PendingFile(PendingFile&&) = default;
    PendingFile& operator=(PendingFile&&) = delete;
    ~PendingFile();
};

// Errors name the folder: "cannot write to <folder>: <system error>".
util::Result<PendingFile> create_pending_file(const std::filesystem::path& folder,
                                              std::string_view stem, mode_t mode);

util::Status write_all(int fd, std::string_view bytes, const std::filesystem::path& file);

// `bytes` into a new file beside `target` (mode `mode`), synced, then renamed over `target`:
// a link at `target` is replaced, not followed.
util::Status replace_file(const std::filesystem::path& target, std::string_view bytes, mode_t mode);

} // namespace movanith::platform
