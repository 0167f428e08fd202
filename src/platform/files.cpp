/*
 * New content goes into a randomly named file in the target's own folder and takes the target's
 * name only once it is completely written and closed. replace_file drives this:
 * create_pending_file opens the new file, write_all fills it, and the PendingFile destructor
 * removes it on each early return before the rename succeeds.
 */
#include "platform/files.hpp"

#include "platform/random.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>

namespace movanith::platform {

namespace {

// Six random bytes become twelve lowercase hex digits, high nibble first: 0x3F adds "3f".
util::Result<std::string> random_suffix() {
    std::array<std::byte, 6> raw{};
    if (auto ok = fill_random(raw); !ok) {
        return std::unexpected(ok.error());
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (std::byte b : raw) {
        out += hex[std::to_integer<unsigned>(b) >> 4];
        out += hex[std::to_integer<unsigned>(b) & 0xF];
    }
    return out;
}

} // namespace

// An empty path means no file was created, so nothing is unlinked.
PendingFile::~PendingFile() {
    fd.reset();
    if (!keep && !path.empty()) {
        ::unlink(path.c_str());
    }
}

util::Result<PendingFile> create_pending_file(const std::filesystem::path& folder,
                                              std::string_view stem, mode_t mode) {
    PendingFile pending;
    // Only a name collision leads to another round, and each round draws a fresh suffix.
    for (int attempt = 0; attempt < 8; ++attempt) {
        auto suffix = random_suffix();
        if (!suffix) {
            return std::unexpected(suffix.error());
        }
        std::filesystem::path candidate = folder / (std::string(stem) + *suffix);
        int raw =
            ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (raw >= 0) {
            pending.fd = UniqueFd(raw);
            pending.path = candidate;
            return pending;
        }
        // O_EXCL reports a taken name, even a dangling link, as EEXIST. Another error, such as a
        // missing folder, would not go away with a new name.
        if (errno != EEXIST) {
            return util::fail_errno("cannot write to " + folder.string(), errno);
        }
    }
    return util::fail("cannot write to " + folder.string() + ": no free file name");
}

util::Status write_all(int fd, std::string_view bytes, const std::filesystem::path& file) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            // An interrupted call wrote nothing, so the same range is tried again.
            if (errno == EINTR) {
                continue;
            }
            return util::fail_errno("write " + file.string(), errno);
        }
        // A write may take fewer bytes than offered: if 4 of 10 are accepted, the next round
        // offers the remaining 6.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

util::Status replace_file(const std::filesystem::path& target, std::string_view bytes,
                          mode_t mode) {
    auto pending =
        create_pending_file(target.parent_path(), "." + target.filename().string() + ".", mode);
    if (!pending) {
        return std::unexpected(pending.error());
    }
    if (auto written = write_all(pending->fd.get(), bytes, pending->path); !written) {
        return written;
    }
    // The umask may have narrowed the mode at creation.
    if (::fchmod(pending->fd.get(), mode) != 0 || ::fsync(pending->fd.get()) != 0 ||
        ::close(pending->fd.release()) != 0) {
        return util::fail_errno("write " + pending->path.string(), errno);
    }
    // The data is synced before this point, so a crash cannot leave the target's name on content
    // that never reached the disk. Sharing a folder lets rename swap the name in one step.
    if (::rename(pending->path.c_str(), target.c_str()) != 0) {
        return util::fail_errno("replace " + target.string(), errno);
    }
    pending->keep = true;
    return {};
}

} // namespace movanith::platform
