/*
 * Reads the generated tables for the LAN copy and the desktop copy. The LAN table is handed out as
 * it stands, while a desktop key goes through `find`, and `get` then decompresses what was found.
 * A page's script hashes are the shared list joined with the page's own. The tables are constants
 * and nothing is cached, so calls share no changing state.
 */
#include "context/embedded_assets.hpp"

#include "context/asset_hash.hpp"
#include "context/embedded_assets_data.hpp"

#include <brotli/decode.h>

namespace movanith::context {

std::span<const LanAsset> lan_asset_table() {
    return generated::lan_assets;
}

const DesktopAsset* DesktopAssetProvider::find(std::string_view key) const {
    const auto slots = generated::desktop_hash_slots;
    if (slots.empty()) {
        return nullptr;
    }
    // The mask replaces a modulo, which needs the power-of-two slot count: with 8 slots, hash 29
    // gives 29 & 7 = 5.
    const auto slot = asset_key_hash(key, generated::desktop_hash_seed) & (slots.size() - 1);
    const std::int32_t index = slots[slot];
    if (index < 0) {
        return nullptr;
    }
    const DesktopAsset& asset = generated::desktop_assets[static_cast<std::size_t>(index)];
    // An unknown key can land on an occupied slot, so the stored key decides.
    return asset.key == key ? &asset : nullptr;
}

std::optional<std::string> DesktopAssetProvider::get(std::string_view key) const {
    const DesktopAsset* asset = find(key);
    if (asset == nullptr) {
        return std::nullopt;
    }
    // Each request decompresses into a buffer of its own.
    std::string plain(asset->plain_size, '\0');
    // Goes in as the buffer's capacity and comes back as the number of bytes written.
    std::size_t decoded = plain.size();
    const auto result = BrotliDecoderDecompress(
        asset->compressed.size(), reinterpret_cast<const std::uint8_t*>(asset->compressed.data()),
        &decoded, reinterpret_cast<std::uint8_t*>(plain.data()));
    // A stream that ends short of `plain_size` counts as a failure too.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != plain.size()) {
        return std::nullopt;
    }
    return plain;
}

std::span<const DesktopAsset> DesktopAssetProvider::iterate() const {
    return generated::desktop_assets;
}

std::span<const std::string_view> DesktopAssetProvider::script_hash_list() const {
    return generated::script_hashes;
}

std::span<const std::string_view>
DesktopAssetProvider::page_hash_list(std::string_view page_key) const {
    for (const auto& page : generated::page_hash_lists) {
        if (page.page_key == page_key) {
            return page.hashes;
        }
    }
    return {};
}

std::vector<std::string_view> DesktopAssetProvider::script_hashes(std::string_view page_key) const {
    std::vector<std::string_view> hashes(script_hash_list().begin(), script_hash_list().end());
    const auto own = page_hash_list(page_key);
    hashes.insert(hashes.end(), own.begin(), own.end());
    return hashes;
}

const DesktopAssetProvider& desktop_asset_provider() {
    static constexpr DesktopAssetProvider provider;
    return provider;
}

} // namespace movanith::context
