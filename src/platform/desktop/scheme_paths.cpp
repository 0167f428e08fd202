/*
 * Turns URIs of the page and asset schemes into a page key or a file path, and reads the size
 * request of an asset URI. Each public function first has localhost_path check the scheme and
 * host. Query and fragment are cut off before decoding, so an escaped "?" or "#" stays part of the
 * name.
 */
#include "platform/desktop/scheme_paths.hpp"

#include <glib.h>

namespace movanith::platform::desktop {

namespace {

// The path of a URI of `scheme` on the host "localhost", without query and fragment.
std::optional<std::string_view> localhost_path(std::string_view uri, std::string_view scheme) {
    const std::string prefix = std::string(scheme) + "://localhost";
    if (!uri.starts_with(prefix)) {
        return std::nullopt;
    }
    std::string_view rest = uri.substr(prefix.size());
    rest = rest.substr(0, rest.find_first_of("?#"));
    if (rest.empty()) {
        return "/";
    }
    if (rest.front() != '/') {
        return std::nullopt; // another host ("localhost.evil") or a port
    }
    return rest;
}

// Percent-decodes one piece; nothing for a bad escape, an escaped NUL or an escaped character
// of `illegal`.
std::optional<std::string> unescape(std::string_view text, const char* illegal) {
    char* decoded = g_uri_unescape_segment(text.data(), text.data() + text.size(), illegal);
    if (decoded == nullptr) {
        return std::nullopt;
    }
    std::string result(decoded);
    g_free(decoded);
    return result;
}

} // namespace

std::optional<std::string> page_key_from_uri(std::string_view uri) {
    auto path = localhost_path(uri, page_scheme);
    if (!path) {
        return std::nullopt;
    }
    if (*path == "/") {
        return "/index.html";
    }
    // No character is barred here, so an escaped slash becomes an ordinary one: "/a%2Fb" gives the
    // key "/a/b".
    return unescape(*path, nullptr);
}

std::optional<std::string> asset_path_from_uri(std::string_view uri) {
    auto path = localhost_path(uri, asset_scheme);
    if (!path || *path == "/") {
        return std::nullopt;
    }
    std::string result;
    std::string_view rest = path->substr(1);
    while (true) {
        const auto slash = rest.find('/');
        auto segment = unescape(rest.substr(0, slash), "/");
        // The tests run on the decoded segment, so "%2e%2e" is refused just like "..". An empty
        // segment is refused too, which rules out doubled and trailing slashes. A path
        // "/home/a%20b.jpg" passes as "home" and "a b.jpg" and is joined to "/home/a b.jpg".
        if (!segment || segment->empty() || *segment == "." || *segment == "..") {
            return std::nullopt;
        }
        result.append("/").append(*segment);
        if (slash == std::string_view::npos) {
            return result;
        }
        rest = rest.substr(slash + 1);
    }
}

bool asset_wants_card_size(std::string_view uri) {
    if (!localhost_path(uri, asset_scheme)) {
        return false;
    }
    const auto mark = uri.find_first_of("?#");
    if (mark == std::string_view::npos || uri[mark] != '?') {
        // When "#" comes first, a later "?" belongs to the fragment and starts no query.
        return false;
    }
    const std::string_view query = uri.substr(mark + 1);
    // The whole query must match: "?size=card#x" counts, "?size=card&v=1" does not.
    return query.substr(0, query.find('#')) == "size=card";
}

} // namespace movanith::platform::desktop
