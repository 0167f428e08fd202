#include "platform/install.hpp"

#include "platform/process.hpp"
#include "platform/random.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>

namespace movanith::platform {

namespace {

bool is_elf64_x86_64_executable(std::span<const std::uint8_t> p) {
    constexpr std::size_t header_size = 64;
    if (p.size() < header_size) {
        return false;
    }
    const bool magic = p[0] == 0x7F && p[1] == 'E' && p[2] == 'L' && p[3] == 'F';
    const bool class64_le = p[4] == 2 && p[5] == 1 && p[6] == 1; // ELFCLASS64, LSB, EV_CURRENT
    const unsigned type = p[16] | (p[17] << 8);
    const unsigned machine = p[18] | (p[19] << 8);
    constexpr unsigned et_exec = 2, et_dyn = 3, em_x86_64 = 62;
    return magic && class64_le && (type == et_exec || type == et_dyn) && machine == em_x86_64;
}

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

util::Status write_all(int fd, std::span<const std::uint8_t> bytes,
                       const std::filesystem::path& file) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return util::fail_errno("write " + file.string(), errno);
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

// The new file until it is renamed over the target: removed unless released.
struct PendingFile {
    std::filesystem::path path;
    bool keep = false;
    ~PendingFile() {
        if (!keep && !path.empty()) {
            ::unlink(path.c_str());
        }
    }
};

} // namespace

std::span<const std::string_view> update_target_names() {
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

    PendingFile pending;
    UniqueFd fd;
    for (int attempt = 0; attempt < 8 && !fd.valid(); ++attempt) {
        auto suffix = random_suffix();
        if (!suffix) {
            return std::unexpected(suffix.error());
        }
        std::filesystem::path candidate =
            folder / ("." + target.filename().string() + ".update-" + *suffix);
        int raw =
            ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (raw >= 0) {
            fd = UniqueFd(raw);
            pending.path = candidate;
        } else if (errno != EEXIST) {
            return util::fail_errno("cannot write to " + folder.string(), errno);
        }
    }
    if (!fd.valid()) {
        return util::fail("cannot write to " + folder.string() + ": no free file name");
    }
    auto fail_writing = [&](const std::string& step, int error) {
        return util::fail_errno(step + " " + pending.path.string(), error);
    };
    if (auto written = write_all(fd.get(), package, pending.path); !written) {
        return written;
    }
    // The owner first: changing it may clear set-id bits that the mode then restores.
    if (::fchown(fd.get(), old.st_uid, old.st_gid) != 0 && errno != EPERM) {
        return fail_writing("set the owner of", errno);
    }
    if (::fchmod(fd.get(), old.st_mode & 07777) != 0) {
        return fail_writing("set the mode of", errno);
    }
    if (::fsync(fd.get()) != 0) {
        return fail_writing("sync", errno);
    }
    if (::close(fd.release()) != 0) {
        return fail_writing("close", errno);
    }
    if (::rename(pending.path.c_str(), target.c_str()) != 0) {
        int error = errno;
        return util::fail_errno("replace " + target.string(), error);
    }
    pending.keep = true;
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid() || (::fsync(dir.get()) != 0 && errno != EINVAL)) {
        return util::fail_errno("the update replaced " + target.string() + " but syncing " +
                                    folder.string() + " failed",
                                errno);
    }
    return {};
}

} // namespace movanith::platform
