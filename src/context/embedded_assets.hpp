#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The front-end build output, compiled into the executable twice: plain for the LAN server, and
// Brotli-compressed with the script hashes of the content-security policy for the desktop window.
// All tables are constant and may be read from any thread.
namespace movanith::context {

// One file of the LAN copy. Entries are sorted by path in ascending byte order.
struct LanAsset {
    std::string_view path;                 // relative to the output folder, "/" separated
    std::optional<std::uint64_t> modified; // Unix seconds
    std::optional<std::uint64_t> created;  // Unix seconds
    std::string_view mime_type;
    std::array<std::uint8_t, 32> digest; // SHA-256 of the contents
    std::string_view contents;           // the file's bytes, uncompressed
};

std::span<const LanAsset> lan_asset_table();

// One file of the desktop copy: key "/" + path, value the Brotli-compressed bytes.
struct DesktopAsset {
    std::string_view key;
    std::string_view compressed;
    std::size_t plain_size = 0;
};

// The desktop copy as the desktop framework uses it.
struct DesktopAssetProvider {
    void setup() const {}
    // The stored entry of a key, or null: one hash and one comparison, no allocation.
    const DesktopAsset* find(std::string_view key) const;
    // The decompressed bytes of a key, or nothing for an unknown key.
    std::optional<std::string> get(std::string_view key) const;
    // Every key with its compressed bytes.
    std::span<const DesktopAsset> iterate() const;
    // The script hash list followed by the page's own list ("'sha256-…'" texts).
    std::vector<std::string_view> script_hashes(std::string_view page_key) const;

    // The script hash of every ".js" file, sorted by text.
    std::span<const std::string_view> script_hash_list() const;
    // The page's own hash list; empty for every page of this build and for unknown keys.
    std::span<const std::string_view> page_hash_list(std::string_view page_key) const;
};

const DesktopAssetProvider& desktop_asset_provider();

} // namespace movanith::context
