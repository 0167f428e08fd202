#pragma once

// The library's files for phones (/media/{*path}) and receivers (/cast-media/{capability}/{*path}):
// served only when their real location lies inside a place folder or the cover folder.

#include "http/message.hpp"
#include "library/database.hpp"
#include "platform/media_paths.hpp"

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace movanith::server {

// The allowed roots of one router state, rebuilt from the library when 2 s old or older.
struct MediaRootCache {
    using Clock = std::chrono::steady_clock;

    struct Entry {
        Clock::time_point built_at;
        platform::SharedMediaRoots roots;
    };

    std::mutex mutex;
    std::optional<Entry> entry;
    std::chrono::nanoseconds time_to_live{std::chrono::seconds(2)};
    std::function<Clock::time_point()> now; // empty: the steady clock (tests move it)
};

// The shared list: the resolved place folders in the library's order, then the resolved cover
// folder; folders that cannot be resolved are left out. A database failure is the 500 reply.
std::expected<platform::SharedMediaRoots, http::Response>
current_media_roots(MediaRootCache& cache, library::LibraryDb& db,
                    const std::filesystem::path& cover_dir);

// The {*path} capture as a file-system path: absolute, its leading "/" restored.
std::string media_request_path(std::string_view capture);

// The single-file response for an opened, confined file: byte ranges, conditional requests, HEAD,
// and the content type by the resolved name. Every outcome carries "X-Content-Type-Options:
// nosniff" and "Content-Security-Policy: sandbox".
http::Response file_response(platform::ResolvedFile file, const http::Request& request);

// GET/HEAD of a library file: 403 outside the roots, 404 unreadable, else the file response.
http::Response serve_library_file(MediaRootCache& cache, library::LibraryDb& db,
                                  const std::filesystem::path& cover_dir, const std::string& path,
                                  const http::Request& request);

} // namespace movanith::server
