#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The front-end build output, compiled into the executable twice: plain for the LAN server, and
// Brotli-compressed with the script hashes of the content-security policy for the desktop window.
namespace movanith::context {

// One file of the LAN copy. Entries are sorted by path in ascending byte order.
struct LanAsset {
    std::string_view path; // relative to the output folder, "/" separated, no leading "/"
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
};

// The desktop copy as the desktop framework uses it; all tables are constant.
struct DesktopAssetProvider {
    void setup() const {}
    // The stored entry of a key, or null; one hash and one comparison, no allocation.
    const DesktopAsset* find(std::string_view key) const;
    // The decompressed bytes of a key, or nothing for an unknown key.
    std::optional<std::string> get(std::string_view key) const;
    // Every key with its compressed bytes.
    std::span<const DesktopAsset> iterate() const;
    // The script hashes of every ".js" file followed by the page's own list.
    std::vector<std::string_view> script_hashes(std::string_view page_key) const;
    // The tables themselves: the sorted script hash list, and a page's own hash list.
    std::span<const std::string_view> script_hash_list() const;
    std::span<const std::string_view> page_hash_list(std::string_view page_key) const;
};

const DesktopAssetProvider& desktop_asset_provider();

} // namespace movanith::context
