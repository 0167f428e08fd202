#pragma once

// Which file stands for a movie and how one state of that file is named. The refresh records the
// stamp of every movie it finds; probing stores its results against it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace movanith::library {

// The movie path joined with the first entry of its episode list; the movie path itself when the
// list is absent, unreadable or empty. Never fails.
std::filesystem::path primary_media_path(const std::filesystem::path& movie_path,
                                         const std::optional<std::string>& children_json);

// "<path>:<size>:<mtime in ns since 1970>" (metadata read following links; the time 0 when it lies
// before 1970); the path text alone when the metadata cannot be read. Invalid UTF-8 in the path is
// replaced by U+FFFD.
std::string probe_source_stamp(const std::filesystem::path& file);

// The text of a path: bytes that are not valid UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& path);

} // namespace movanith::library
