#pragma once

#include "platform/process.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Where a requested file really lies, and whether that is inside an allowed folder. A file is
// located once (a handle that reads nothing), its real location is read from that handle, and
// only then is the same inode opened for reading and served: a link swapped in between the check
// and the read changes nothing, and nothing outside the roots is ever opened.
namespace movanith::platform {

struct ResolvedFile {
    UniqueFd fd;      // open for reading, or (readable false) only a location handle
    std::string path; // the absolute final path of what fd refers to
    bool readable = false;
};

// An ordered, shared, immutable list of resolved folder paths.
using MediaRoots = std::vector<std::string>;
using SharedMediaRoots = std::shared_ptr<const MediaRoots>;

// Resolved form of an existing file or folder (links, "." and ".." resolved), by the same
// routine that resolves requested files; nothing when it cannot be opened.
std::optional<std::string> resolve_existing_path(const std::string& path);

// The resolved forms of the folders, in their order; a folder that cannot be resolved (missing,
// no access) is left out.
MediaRoots resolve_media_roots(const std::vector<std::string>& folders);

// Whole-component containment: "/m/Movies" contains itself and "/m/Movies/sub/a.mkv", never
// "/m/Movies2/a.mkv".
bool path_within_root(std::string_view root, std::string_view path);

enum class FinalLink {
    Follow, // library files: a link to a file in another root is served
    Refuse, // session files: ffmpeg writes plain files only
};

// Returns the requested path opened when its real location lies inside one of the roots (first
// match in list order); nothing is a refusal (missing, invalid name, outside every root). A file
// that cannot be read, and anything but a regular file (never opened), come back with readable
// false.
std::optional<ResolvedFile> resolve_media_path(const MediaRoots& roots,
                                               const std::string& requested,
                                               FinalLink final_link = FinalLink::Follow);

} // namespace movanith::platform
