#pragma once

#include "context/embedded_assets.hpp"
#include "http/message.hpp"

#include <boost/asio/awaitable.hpp>

#include <string_view>

// The page files served from memory by the LAN server's fallback route.
namespace movanith::server {

using context::LanAsset;

// The entry of a path, compared exactly (letter case included, no decoding or normalising) after
// reading every "\" as "/"; null when none. Allocates nothing.
const LanAsset* find_lan_asset(std::string_view path);

// What the fallback answers: 200 with the file or the phone page, 404 only for a build without
// "mobile.html". No header other than Content-Type is set.
struct LanAssetReply {
    unsigned status = 404;
    std::string_view content_type; // empty with 404
    std::string_view body;         // the stored bytes, valid for the life of the process
};

// The reply for a request path (a query after "?" is ignored), whatever the method.
LanAssetReply lan_asset_reply(std::string_view path);

// The router's fallback: every request that no route matched, any method.
boost::asio::awaitable<http::Response> lan_asset_fallback(http::Request& request);

} // namespace movanith::server
