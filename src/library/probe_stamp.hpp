#pragma once

// Which file stands for a movie and how one state of that file is named. The refresh records the
// stamp of every movie it finds; probing stores its results against it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace movanith::library {

// The movie path joined with the first entry of its episode list; the movie path itself when the
// list is absent, unreadable or empty. Never fails.
std::filesystem::path primary_media_path(const std::filesystem::path& movie_path,
                                         const std::optional<std::string>& children_json);

// One state of a file: its path text and, when its metadata could be read (following links), its
// size and modification time in ns since 1970 (0 when it lies before 1970).
struct ProbeStamp {
    struct FileState {
        std::uint64_t size = 0;
        std::uint64_t mtime_ns = 0;
    };
    std::string path;
    std::optional<FileState> state;

    // "<path>:<size>:<mtime>", or the path text alone without a state.
    std::string text() const;
};

ProbeStamp read_probe_stamp(const std::filesystem::path& file);

// The state of the file `name` names in the folder open as `folder_fd` (AT_FDCWD: a path as it
// is), following links; none when its metadata cannot be read.
std::optional<ProbeStamp::FileState> read_file_state_at(int folder_fd, const char* name);

// Reads `text` as a stamp of the file whose path text is `path` (a path may itself hold ':', so
// the path is not read from the text). None when it names another file or is malformed.
std::optional<ProbeStamp> parse_probe_stamp(std::string_view text, std::string_view path);

// The text of the file's current stamp. Invalid UTF-8 in the path is replaced by U+FFFD.
std::string probe_source_stamp(const std::filesystem::path& file);

// The text of a path: bytes that are not valid UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& path);

} // namespace movanith::library
