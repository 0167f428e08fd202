#include "platform/media_paths.hpp"

#include "util/numbers.hpp"

#include <cerrno>
#include <cstddef>

#include <fcntl.h>
#include <unistd.h>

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
    ResolvedFile file;
    // O_NONBLOCK: opening a FIFO must not hang the request; reads of regular files ignore it.
    const int raw =
        open_retrying(requested.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | nofollow);
    const int open_error = errno;
    file.fd = UniqueFd(raw);
    file.readable = file.fd.valid();
    if (!file.fd.valid()) {
        if (open_error != EACCES && open_error != EPERM) {
            return std::nullopt;
        }
        // It exists but may not be read: locate it anyway, so that a file inside a root answers
        // "not readable" and one outside stays refused.
        file.fd = UniqueFd(open_retrying(requested.c_str(), O_PATH | O_CLOEXEC | nofollow));
        if (!file.fd.valid()) {
            return std::nullopt;
        }
    }
    auto real = descriptor_path(file.fd.get());
    if (!real) {
        return std::nullopt;
    }
    for (const auto& root : roots) {
        if (path_within_root(root, *real)) {
            file.path = std::move(*real);
            return file;
        }
    }
    return std::nullopt;
}

} // namespace movanith::platform
