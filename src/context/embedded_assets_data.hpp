#pragma once

#include "context/embedded_assets.hpp"

#include <cstdint>
#include <span>
#include <string_view>

// The tables that the build generates from the front-end output (tools/embed_assets.cpp).
namespace movanith::context::generated {

extern const std::span<const LanAsset> lan_assets;

extern const std::span<const DesktopAsset> desktop_assets;
extern const std::uint64_t desktop_hash_seed;
// A power-of-two number of slots, each the index of its key in `desktop_assets` or -1.
extern const std::span<const std::int32_t> desktop_hash_slots;

extern const std::span<const std::string_view> script_hashes;

struct PageHashList {
    std::string_view page_key;
    std::span<const std::string_view> hashes;
};
extern const std::span<const PageHashList> page_hash_lists;

} // namespace movanith::context::generated
