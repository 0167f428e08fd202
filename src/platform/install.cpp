/*
 * A package is checked by its ELF header and then swapped in for an existing executable.
 * install_executable takes owner and mode from the old file, fills a pending file through
 * create_pending_file and write_all, and renames it over the target. An error before the rename
 * leaves the old executable in place; after it only the folder sync can fail, and the new one
 * stays.
 */
#include "platform/install.hpp"

#include "platform/files.hpp"
#include "platform/process.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace movanith::platform {

namespace {

bool is_elf64_x86_64_executable(std::span<const std::uint8_t> p) {
    constexpr std::size_t header_size = 64;
    // This must come first, since the fields below are read by index without further bounds
    // checks.
    if (p.size() < header_size) {
        return false;
    }
    const bool magic = p[0] == 0x7F && p[1] == 'E' && p[2] == 'L' && p[3] == 'F';
    const bool class64_le = p[4] == 2 && p[5] == 1 && p[6] == 1; // ELFCLASS64, LSB, EV_CURRENT
    // Both fields are little-endian: bytes 3, 0 give type 3, which position-independent
    // executables carry, and 0x3E, 0 give machine 62.
    const unsigned type = p[16] | (p[17] << 8);
    const unsigned machine = p[18] | (p[19] << 8);
    constexpr unsigned et_exec = 2, et_dyn = 3, em_x86_64 = 62;
    return magic && class64_le && (type == et_exec || type == et_dyn) && machine == em_x86_64;
}

} // namespace

std::span<const std::string_view> update_target_names() {
    // Static storage keeps the returned span valid after the call.
    static constexpr std::string_view names[] = {"linux-x86_64"};
    return names;
}

util::Status install_executable(const std::filesystem::path& target,
                                std::span<const std::uint8_t> package) {
    if (!is_elf64_x86_64_executable(package)) {
        return util::fail("the package is not an ELF64 x86-64 executable");
    }
    struct stat old {};
    if (::stat(target.c_str(), &old) != 0) {
        return util::fail_errno("cannot read " + target.string(), errno);
    }
    if (!S_ISREG(old.st_mode)) {
        return util::fail(target.string() + " is not a regular file");
    }
    const std::filesystem::path folder = target.parent_path();

    // Mode 0600 keeps the unfinished file closed to other users until the old mode is applied.
    auto created = create_pending_file(folder, "." + target.filename().string() + ".update-", 0600);
    if (!created) {
        return std::unexpected(created.error());
    }
    PendingFile pending = std::move(*created);
    UniqueFd& fd = pending.fd;
    // The error code is a parameter so that errno is read before the message is joined, which
    // might change it.
    auto fail_writing = [&](const std::string& step, int error) {
        return util::fail_errno(step + " " + pending.path.string(), error);
    };
    const std::string_view bytes(reinterpret_cast<const char*>(package.data()), package.size());
    if (auto written = write_all(fd.get(), bytes, pending.path); !written) {
        return written;
    }
    // The owner first: changing it may clear set-id bits that the mode then restores.
    if (::fchown(fd.get(), old.st_uid, old.st_gid) != 0 && errno != EPERM) {
        // EPERM does not get here: a process without the privilege to give files away carries on,
        // and the file keeps its current owner.
        return fail_writing("set the owner of", errno);
    }
    // The mask drops the file type and keeps the permission, set-id and sticky bits: 0100755
    // becomes 0755.
    if (::fchmod(fd.get(), old.st_mode & 07777) != 0) {
        return fail_writing("set the mode of", errno);
    }
    if (::fsync(fd.get()) != 0) {
        return fail_writing("sync", errno);
    }
    // release gives up ownership first, so the descriptor is not closed a second time by its
    // UniqueFd.
    if (::close(fd.release()) != 0) {
        return fail_writing("close", errno);
    }
    if (::rename(pending.path.c_str(), target.c_str()) != 0) {
        int error = errno;
        return util::fail_errno("replace " + target.string(), error);
    }
    // The rename used up the temporary name, so the destructor has nothing to remove, even if the
    // folder sync fails.
    pending.keep = true;
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Syncing the file does not cover its directory entry, hence this second sync. EINVAL, given
    // where a folder cannot be synced, counts as success.
    if (!dir.valid() || (::fsync(dir.get()) != 0 && errno != EINVAL)) {
        return util::fail_errno("the update replaced " + target.string() + " but syncing " +
                                    folder.string() + " failed",
                                errno);
    }
    return {};
}

} // namespace movanith::platform
