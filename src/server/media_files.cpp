#include "server/media_files.hpp"

#include "library/places.hpp"
#include "platform/mime_types.hpp"
#include "server/file_response.hpp"
#include "server/library_step.hpp"

#include <sys/stat.h>

#include <memory>
#include <utility>
#include <vector>

namespace movanith::server {

namespace {

MediaRootCache::Clock::time_point cache_now(const MediaRootCache& cache) {
    return cache.now ? cache.now() : MediaRootCache::Clock::now();
}

std::optional<std::string_view> first_header(const http::Request& request, std::string_view name) {
    const std::string* value = request.headers.find(name);
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string_view(*value);
}

} // namespace

std::expected<platform::SharedMediaRoots, http::Response>
current_media_roots(MediaRootCache& cache, library::LibraryDb& db,
                    const std::filesystem::path& cover_dir) {
    {
        std::lock_guard lock(cache.mutex);
        if (cache.entry && cache_now(cache) - cache.entry->built_at < cache.time_to_live) {
            return cache.entry->roots;
        }
    }

    // The database is locked for this one query only.
    auto places = locked_library_step(
        db, [](library::Connection& connection) { return library::list_place_roots(connection); });
    if (!places) {
        return std::unexpected(std::move(places.error()));
    }
    // A place folder that cannot be resolved (missing, no access) is left out without a word.
    std::vector<std::string> folders;
    for (auto& place : *places) {
        folders.push_back(std::move(place.path));
    }
    folders.push_back(cover_dir.string());
    platform::SharedMediaRoots shared =
        std::make_shared<const platform::MediaRoots>(platform::resolve_media_roots(folders));

    std::lock_guard lock(cache.mutex);
    cache.entry = MediaRootCache::Entry{cache_now(cache), shared};
    return shared;
}

std::string media_request_path(std::string_view capture) {
    if (!capture.empty() && capture.front() == '/') {
        return std::string(capture);
    }
    return "/" + std::string(capture);
}

namespace {

http::Response plain_file_response(platform::ResolvedFile file, const http::Request& request) {
    if (!file.readable) {
        return http::empty_response(404);
    }
    struct stat info {};
    if (::fstat(file.fd.get(), &info) != 0) {
        return http::empty_response(500);
    }
    if (!S_ISREG(info.st_mode)) {
        // A folder or a device is nothing a client can be served.
        return http::empty_response(404);
    }

    FileFacts facts;
    facts.size = static_cast<std::uint64_t>(info.st_size);
    facts.modified_secs = static_cast<std::int64_t>(info.st_mtim.tv_sec);
    facts.content_type = std::string(platform::mime_type_for_path(file.path));

    FileRequestHeaders conditions;
    conditions.range = first_header(request, "Range");
    conditions.if_modified_since = first_header(request, "If-Modified-Since");
    conditions.if_unmodified_since = first_header(request, "If-Unmodified-Since");
    conditions.if_range = first_header(request, "If-Range");
    FileReplyPlan plan = plan_file_reply(conditions, facts);

    http::Response response;
    response.status = plan.status;
    for (auto& [name, value] : plan.headers) {
        if (name != "Content-Length") { // the server writes it from the body
            response.headers.add(std::move(name), std::move(value));
        }
    }
    if (plan.send_file) {
        response.body =
            http::FileRange{std::make_shared<const platform::UniqueFd>(file.fd.release()),
                            plan.offset, plan.length};
    } else {
        response.body = std::move(plan.body);
    }
    return response;
}

} // namespace

http::Response file_response(platform::ResolvedFile file, const http::Request& request) {
    http::Response response = plain_file_response(std::move(file), request);
    // A place folder may hold an .html or .svg file that someone planted. Served from the phone
    // page's origin it would run script with the page's cookie: it is never sniffed into a type
    // and, should a browser open it as a document, runs sandboxed in an origin of its own.
    response.headers.add("X-Content-Type-Options", "nosniff");
    response.headers.add("Content-Security-Policy", "sandbox");
    return response;
}

http::Response serve_library_file(MediaRootCache& cache, library::LibraryDb& db,
                                  const std::filesystem::path& cover_dir, const std::string& path,
                                  const http::Request& request) {
    auto roots = current_media_roots(cache, db, cover_dir);
    if (!roots) {
        return std::move(roots.error());
    }
    auto file = platform::resolve_media_path(**roots, media_request_path(path));
    if (!file) {
        return http::empty_response(403);
    }
    return file_response(std::move(*file), request);
}

} // namespace movanith::server
