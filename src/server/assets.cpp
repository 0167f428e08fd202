#include "server/assets.hpp"

namespace movanith::server {

const LanAsset* find_lan_asset(std::string_view path) {
    (void)path;
    return nullptr;
}

LanAssetReply lan_asset_reply(std::string_view target) {
    (void)target;
    return {};
}

} // namespace movanith::server
