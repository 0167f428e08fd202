#include "platform/media_paths.hpp"

#include "util/numbers.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <utility>

namespace movanith::platform {

namespace {

std::optional<std::string> descriptor_path(int fd) {
    const std::string link = "/proc/self/fd/" + util::format_int(fd);
    std::string buffer(256, '\0');
    while (true) {
        const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
        if (n < 0) {
            return std::nullopt;
        }
        if (static_cast<std::size_t>(n) < buffer.size()) {
            buffer.resize(static_cast<std::size_t>(n));
            break;
        }
        if (buffer.size() > 65536) {
            return std::nullopt;
        }
        buffer.resize(buffer.size() * 2);
    }
    // Anything but an absolute path (a socket, an object of another mount namespace) is refused.
    if (buffer.empty() || buffer.front() != '/') {
        return std::nullopt;
    }
    return buffer;
}

int open_retrying(const char* path, int flags) {
    int fd;
    do {
        fd = ::open(path, flags);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

bool usable_name(const std::string& path) {
    return !path.empty() && path.find('\0') == std::string::npos;
}

} // namespace

std::optional<std::string> resolve_existing_path(const std::string& path) {
    if (!usable_name(path)) {
        return std::nullopt;
    }
    UniqueFd fd(open_retrying(path.c_str(), O_PATH | O_CLOEXEC));
    if (!fd.valid()) {
        return std::nullopt;
    }
    return descriptor_path(fd.get());
}

MediaRoots resolve_media_roots(const std::vector<std::string>& folders) {
    MediaRoots roots;
    for (const std::string& folder : folders) {
        if (auto resolved = resolve_existing_path(folder)) {
            roots.push_back(std::move(*resolved));
        }
    }
    return roots;
}

bool path_within_root(std::string_view root, std::string_view path) {
    if (root.empty() || path.size() < root.size() || path.substr(0, root.size()) != root) {
        return false;
    }
    return path.size() == root.size() || root.back() == '/' || path[root.size()] == '/';
}

std::optional<ResolvedFile> resolve_media_path(const MediaRoots& roots,
                                               const std::string& requested, FinalLink final_link) {
    if (!usable_name(requested)) {
        return std::nullopt;
    }
    const int nofollow = final_link == FinalLink::Refuse ? O_NOFOLLOW : 0;
    // Located first, opened only once it is known to lie inside a root: an open can have effects
    // of its own (a FIFO's writer released, an automount triggered, a device woken).
    UniqueFd location(open_retrying(requested.c_str(), O_PATH | O_CLOEXEC | nofollow));
    if (!location.valid()) {
        return std::nullopt;
    }
    struct stat info {};
    if (::fstat(location.get(), &info) != 0 || S_ISLNK(info.st_mode)) {
        return std::nullopt; // a final link where none may be
    }
    auto real = descriptor_path(location.get());
    if (!real) {
        return std::nullopt;
    }
    const auto root = std::find_if(roots.begin(), roots.end(), [&](const std::string& candidate) {
        return path_within_root(candidate, *real);
    });
    if (root == roots.end()) {
        return std::nullopt;
    }
    ResolvedFile file;
    file.path = std::move(*real);
    if (!S_ISREG(info.st_mode)) {
        file.fd = std::move(location); // nothing a client can be served: never opened
        return file;
    }
    // The same inode as the one checked, whatever was renamed or linked meanwhile.
    const std::string reopen = "/proc/self/fd/" + util::format_int(location.get());
    file.fd = UniqueFd(open_retrying(reopen.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    file.readable = file.fd.valid();
    if (!file.readable) {
        // It may not be read: a file inside a root answers "not readable".
        file.fd = std::move(location);
    }
    return file;
}

} // namespace movanith::platform
