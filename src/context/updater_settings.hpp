#pragma once

// The self-update settings fixed when the program is built.

#include "util/json.hpp"

#include <string_view>

namespace movanith::context {

// The feed address (build setting MOVANITH_UPDATE_ENDPOINT, an https address whose path is
// "/updater/update.json"). Empty by default: no feed is published, so the updater refuses to run.
std::string_view update_endpoint();

// The minisign public key every package must be signed with (build setting
// MOVANITH_UPDATE_PUBKEY): base64 of the key file's two lines, 152 characters.
std::string_view update_public_key();

// The running version that updates are compared with.
inline constexpr std::string_view package_version = "0.2.2";

// The "updater" plug-in settings: {"endpoints": [address…], "pubkey": …,
// "windows": {"installMode": "passive"}}; no endpoint is listed while the address is empty.
util::Json updater_plugin_settings();

} // namespace movanith::context
