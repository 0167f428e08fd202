#pragma once

#include "context/embedded_assets.hpp"

#include <string_view>

// The page files served from memory by the LAN server's fallback route.
namespace movanith::server {

using context::LanAsset;

// The entry of a path, compared exactly after turning every "\" into "/"; null when none.
const LanAsset* find_lan_asset(std::string_view path);

// What the fallback answers: status 200 with the file or the phone page, 404 only for a build
// without "mobile.html". No other header than Content-Type is set.
struct LanAssetReply {
    unsigned status = 404;
    std::string_view content_type; // empty with 404
    std::string_view body;         // the stored bytes, valid for the life of the process
};

// The reply for a request target's path (a query is ignored), for any method.
LanAssetReply lan_asset_reply(std::string_view target);

} // namespace movanith::server
