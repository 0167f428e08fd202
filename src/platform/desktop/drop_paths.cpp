/*
 * Walks a dropped URI list line by line and keeps those that GLib can turn into a file name on
 * this machine. Lines that fail a test are passed over without an error, so an empty result is a
 * normal outcome.
 */
#include "platform/desktop/drop_paths.hpp"

#include <glib.h>

namespace movanith::platform::desktop {

namespace {

// The local path of one URI, or nothing.
bool local_path(const std::string& uri, std::string& path) {
    gchar* host = nullptr;
    gchar* name = g_filename_from_uri(uri.c_str(), &host, nullptr);
    const bool local =
        name != nullptr &&
        (host == nullptr || *host == '\0' || g_ascii_strcasecmp(host, "localhost") == 0) &&
        g_utf8_validate(name, -1, nullptr);
    if (local) {
        path = name;
    }
    g_free(name);
    g_free(host);
    return local;
}

} // namespace

std::vector<std::string> local_paths_of_uri_list(std::string_view list) {
    std::vector<std::string> paths;
    while (!list.empty() && paths.size() < max_dropped_paths) {
        const auto end = list.find('\n');
        std::string_view line = list.substr(0, end);
        list = end == std::string_view::npos ? std::string_view{} : list.substr(end + 1);
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        // A NUL inside the line would end the string passed to GLib early, giving a shorter path
        // than the line holds.
        if (line.empty() || line.front() == '#' || line.find('\0') != std::string_view::npos) {
            continue;
        }
        std::string path;
        if (local_path(std::string(line), path)) {
            paths.push_back(std::move(path));
        }
    }
    return paths;
}

} // namespace movanith::platform::desktop
