/*
 * Keeps the start-at-login setting entirely in one desktop entry, with no copy in memory: enabling
 * writes the file, disabling deletes it, and the query reads it back. All three derive the path
 * afresh from the configuration folder and the name, so they agree only when given the same name.
 * Text passes through the escaping helpers on its way into the file, and errors get a prefix
 * naming the action.
 */
#include "platform/autostart.hpp"

#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "util/text.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace movanith::platform {

namespace {

// A string value of a desktop entry: "\" itself, and the control characters a line cannot hold.
std::string escape_string_value(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// Reads line by line and lets a key count only inside the main group; lines before the first
// header or in another group are skipped. Blanks around "=" are allowed, so "Hidden = true"
// matches, but "Hidden=True" does not. The first match decides: a later "Hidden=false" does not
// undo it.
bool says_hidden(std::string_view text) {
    bool in_main_group = false;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // A last line without a newline empties the text, which ends the loop after that line is
        // handled.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        line = util::trim(line, util::Blanks::AsciiSpace);
        if (line.starts_with('[')) {
            in_main_group = line == "[Desktop Entry]";
            continue;
        }
        const std::size_t equals = line.find('=');
        if (!in_main_group || equals == std::string_view::npos) {
            continue;
        }
        if (util::trim(line.substr(0, equals), util::Blanks::SpaceTab) == "Hidden" &&
            util::trim(line.substr(equals + 1), util::Blanks::SpaceTab) == "true") {
            return true;
        }
    }
    return false;
}

util::Result<std::filesystem::path> entry_path_for(std::string_view name, std::string_view what) {
    auto path = autostart_entry_path(name);
    if (!path) {
        return util::fail_with(what, path.error());
    }
    return path;
}

} // namespace

std::string desktop_exec_argument(std::string_view argument) {
    // Quoting first ("\", "\"", "`", "$" take a backslash inside double quotes), then "%" as
    // "%%" (field codes are expanded before the line is split), then the string escapes of the
    // file, which double every backslash again.
    std::string quoted = "\"";
    // For example, a$b% becomes "a\$b%%" in this loop and "a\\$b%%" after the string escapes. A
    // single backslash ends up as four.
    for (char c : argument) {
        if (c == '\\' || c == '"' || c == '`' || c == '$') {
            quoted += '\\';
        }
        quoted += c;
        if (c == '%') {
            quoted += '%';
        }
    }
    quoted += '"';
    return escape_string_value(quoted);
}

util::Result<std::filesystem::path> autostart_entry_path(std::string_view name) {
    auto config = config_home();
    if (!config) {
        return std::unexpected(config.error());
    }
    // The suffix is joined to the name as text, so a dot in the name survives: "a.b" gives
    // "a.b.desktop".
    return *config / "autostart" / (std::string(name) + ".desktop");
}

util::Result<bool> autostart_is_enabled(std::string_view name) {
    constexpr std::string_view what = "read start at login";
    auto path = entry_path_for(name, what);
    if (!path) {
        return std::unexpected(path.error());
    }
    struct stat info {};
    // lstat looks at the entry itself, so a link counts as not enabled even when it leads to a
    // regular file. ENOTDIR means that a parent in the path is not a folder, which is the same as
    // having no entry.
    if (::lstat(path->c_str(), &info) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            return false;
        }
        return util::fail_errno(std::string(what) + ": " + path->string(), errno);
    }
    if (!S_ISREG(info.st_mode)) {
        return false;
    }
    auto text = util::read_file_bytes(*path);
    if (!text) {
        return util::fail(std::string(what) + ": cannot read " + path->string());
    }
    return !says_hidden(*text);
}

util::Status autostart_enable(std::string_view name) {
    auto executable = executable_path();
    if (!executable) {
        return util::fail_with("enable start at login", executable.error());
    }
    return autostart_enable(name, *executable);
}

util::Status autostart_enable(std::string_view name, const std::filesystem::path& executable) {
    constexpr std::string_view what = "enable start at login";
    auto path = entry_path_for(name, what);
    if (!path) {
        return std::unexpected(path.error());
    }
    std::error_code ec;
    // A folder that already exists is no error, so enabling twice works.
    std::filesystem::create_directories(path->parent_path(), ec);
    if (ec) {
        return util::fail(std::string(what) + ": " + path->parent_path().string() + ": " +
                          ec.message());
    }
    // The name needs only the string escapes, while the path also needs the quoting of Exec. No
    // Hidden line is written, so enabling replaces an entry that said Hidden=true with one that
    // counts as enabled.
    const std::string entry =
        "[Desktop Entry]\nType=Application\nName=" + escape_string_value(name) +
        "\nExec=" + desktop_exec_argument(executable.string()) + "\n";
    if (auto written = replace_file(*path, entry, 0644); !written) {
        return util::fail_with(what, written.error());
    }
    return {};
}

util::Status autostart_disable(std::string_view name) {
    constexpr std::string_view what = "disable start at login";
    auto path = entry_path_for(name, what);
    if (!path) {
        return std::unexpected(path.error());
    }
    // unlink removes a link itself and leaves its target alone. The entry is deleted rather than
    // marked hidden, so a later query finds nothing and answers false.
    if (::unlink(path->c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) {
        return util::fail_errno(std::string(what) + ": " + path->string(), errno);
    }
    return {};
}

} // namespace movanith::platform
