#pragma once

// What a request of the page scheme or the asset scheme names, read from its URI. Nothing here
// touches a file.

#include <optional>
#include <string>
#include <string_view>

namespace movanith::platform::desktop {

inline constexpr std::string_view page_scheme = "movanith-app";
inline constexpr std::string_view asset_scheme = "asset";

// The key of the page file a page-scheme URI names: its percent-decoded path without query or
// fragment, "/" standing for "/index.html". Nothing for another host, a bad escape or a NUL.
std::optional<std::string> page_key_from_uri(std::string_view uri);

// The absolute file path an asset URI names ("asset://localhost" + the path, each segment
// percent-encoded). Nothing when a segment decodes to "", "." or "..", or holds "/" or NUL.
std::optional<std::string> asset_path_from_uri(std::string_view uri);

// Whether an asset URI asks for the picture at card size (its query is exactly "size=card"): the
// library grid shows hundreds of covers, and a full-size decode of each would stay in the web
// process.
bool asset_wants_card_size(std::string_view uri);

// The longest shorter side of a card-size picture, in pixels: a card is at most about this tall.
inline constexpr int card_picture_side = 320;

} // namespace movanith::platform::desktop
