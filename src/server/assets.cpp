/*
 * Answers requests from the embedded asset table: the request path is stripped to a table key,
 * looked up by binary search, and the entry found is wrapped in a response that refers to the
 * stored bytes. A path without an entry falls back to the phone page.
 */
#include "server/assets.hpp"

#include <algorithm>
#include <string>

namespace movanith::server {

namespace {

constexpr std::string_view phone_page = "mobile.html";

// Byte order of a stored path against a requested one whose "\" reads as "/".
int compare_with_request(std::string_view stored, std::string_view requested) {
    const std::size_t common = std::min(stored.size(), requested.size());
    for (std::size_t i = 0; i < common; ++i) {
        const auto a = static_cast<unsigned char>(stored[i]);
        // Both sides are compared as unsigned bytes, so a byte from 0x80 up sorts after ASCII
        // whether or not char is signed.
        const auto b = static_cast<unsigned char>(requested[i] == '\\' ? '/' : requested[i]);
        if (a != b) {
            return a < b ? -1 : 1;
        }
    }
    if (stored.size() == requested.size()) {
        return 0;
    }
    return stored.size() < requested.size() ? -1 : 1;
}

} // namespace

const LanAsset* find_lan_asset(std::string_view path) {
    const auto table = context::lan_asset_table();
    // The search relies on the table being sorted in the order of compare_with_request; an entry
    // out of place could be missed.
    const auto it = std::lower_bound(table.begin(), table.end(), path,
                                     [](const LanAsset& entry, std::string_view wanted) {
                                         return compare_with_request(entry.path, wanted) < 0;
                                     });
    if (it == table.end() || compare_with_request(it->path, path) != 0) {
        return nullptr;
    }
    return &*it;
}

LanAssetReply lan_asset_reply(std::string_view path) {
    path = path.substr(0, path.find('?'));
    // For "/" or "///" the search returns npos, which min cuts down to the size, so the path
    // becomes empty and selects the phone page. "//a.js?v=1" ends up as "a.js".
    path.remove_prefix(std::min(path.find_first_not_of('/'), path.size()));
    if (const LanAsset* entry = find_lan_asset(path.empty() ? phone_page : path)) {
        return {200, entry->mime_type, entry->contents};
    }
    if (const LanAsset* page = find_lan_asset(phone_page)) {
        return {200, "text/html", page->contents};
    }
    return {};
}

boost::asio::awaitable<http::Response> lan_asset_fallback(http::Request& request) {
    const LanAssetReply reply = lan_asset_reply(request.path);
    http::Response response;
    response.status = reply.status;
    if (!reply.content_type.empty()) {
        response.headers.set("Content-Type", std::string(reply.content_type));
    }
    // The stored bytes live as long as the process: served as they are, not copied per request.
    response.body = http::StaticBytes{reply.body};
    co_return response;
}

} // namespace movanith::server
