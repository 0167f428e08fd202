/*
 * Works out per-user folders from environment variables with fixed fallbacks, and checks or
 * creates folders private to the user. The variables are read again at each call, while the
 * executable's path comes from one value stored at startup. Data and configuration folders fall
 * back to the home folder and fail only when that cannot be found. The lookups return paths
 * without testing that they exist; creating a folder is a separate step that ends in the same
 * check an existing one gets.
 */
#include "platform/paths.hpp"

#include "util/numbers.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

namespace movanith::platform {

namespace {

// The name of the data folder on disk; changing it makes the program look in a different folder
// from the one it has used so far.
constexpr const char* app_identifier = "com.movanith.desktop";

const char* non_empty_env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] != '\0' ? value : nullptr;
}

// HOME first, then the password database, as GLib finds the home folder.
util::Result<std::filesystem::path> home_dir() {
    if (const char* home = non_empty_env("HOME")) {
        return std::filesystem::path(home);
    }
    // The system may give no size hint (-1), in which case 16384 bytes are used. The strings in
    // the entry lie in this buffer, so the folder is copied into a path before returning.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    int rc = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
    // The error is the return value, not errno. A user without an entry is no error here: the
    // result is 0 and the pointer stays null, which the next test catches.
    if (rc != 0) {
        return util::fail(util::errno_text(rc));
    }
    if (found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
        return util::fail("no home folder for the current user");
    }
    return std::filesystem::path(found->pw_dir);
}

util::Result<std::filesystem::path> read_executable_link() {
    std::error_code ec;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        return util::fail("read executable path: " + ec.message());
    }
    return exe;
}

// Read during static initialisation, before anything can replace the file.
const util::Result<std::filesystem::path> startup_executable = read_executable_link();

// XDG base folders must be absolute; a relative value is ignored.
const char* absolute_env(const char* name) {
    const char* value = non_empty_env(name);
    return value != nullptr && value[0] == '/' ? value : nullptr;
}

} // namespace

util::Result<std::filesystem::path> executable_path() {
    return startup_executable;
}

// A failed read at startup is kept as an error and comes back at each call; it is not tried again.
util::Result<std::filesystem::path> executable_dir() {
    if (!startup_executable) {
        return std::unexpected(startup_executable.error());
    }
    if (!startup_executable->has_parent_path()) {
        return util::fail("executable path has no parent folder");
    }
    return startup_executable->parent_path();
}

util::Result<std::filesystem::path> resolve_app_data_dir() {
    if (const char* data = absolute_env("XDG_DATA_HOME")) {
        return std::filesystem::path(data) / app_identifier;
    }
    auto home = home_dir();
    if (!home) {
        return util::fail_with("resolve app_data_dir", home.error());
    }
    return *home / ".local" / "share" / app_identifier;
}

std::filesystem::path system_temp_dir() {
    if (const char* tmp = non_empty_env("TMPDIR")) {
        return tmp;
    }
    return "/tmp";
}

util::Result<std::filesystem::path> config_home() {
    if (const char* config = absolute_env("XDG_CONFIG_HOME")) {
        return std::filesystem::path(config);
    }
    auto home = home_dir();
    if (!home) {
        return std::unexpected(home.error());
    }
    return *home / ".config";
}

std::optional<std::filesystem::path> runtime_dir() {
    if (const char* runtime = absolute_env("XDG_RUNTIME_DIR")) {
        return std::filesystem::path(runtime);
    }
    return std::nullopt;
}

// The user id keeps users who share a temporary folder apart: id 1000 gets "/tmp/movanith-1000"
// when TMPDIR is unset. Nothing is created here.
std::filesystem::path user_temp_dir() {
    return system_temp_dir() / ("movanith-" + util::format_uint(::geteuid()));
}

util::Status check_private_dir(const std::filesystem::path& dir) {
    struct stat info {};
    // lstat describes the entry itself; stat would follow a link and report on its target, and the
    // link test below could never match.
    if (::lstat(dir.c_str(), &info) != 0) {
        return util::fail(dir.string() + ": " + util::errno_text(errno));
    }
    if (S_ISLNK(info.st_mode)) {
        return util::fail(dir.string() + " is a symbolic link");
    }
    if (!S_ISDIR(info.st_mode)) {
        return util::fail(dir.string() + " is not a folder");
    }
    if (info.st_uid != ::geteuid()) {
        return util::fail(dir.string() + " belongs to another user");
    }
    // Any permission bit for group or others triggers the change: 0755 leaves 0055 under the mask
    // and becomes 0700, while 0700 is left alone. Ownership is tested first, so another user's
    // folder is refused and not altered.
    if ((info.st_mode & 0077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
        return util::fail(dir.string() + ": " + util::errno_text(errno));
    }
    return {};
}

util::Status make_private_dir(const std::filesystem::path& dir) {
    // An existing entry of any kind passes here and is judged by the check below. Only the last
    // component is created, so a missing parent is an error.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return util::fail(dir.string() + ": " + util::errno_text(errno));
    }
    return check_private_dir(dir);
}

} // namespace movanith::platform
