#pragma once

#include <cstdint>
#include <string_view>

// The hash of the desktop copy's perfect-hash map. The table generator searches a seed under
// which every key gets a slot of its own; the lookup uses the same function.
namespace movanith::context {

constexpr std::uint64_t asset_key_hash(std::string_view key, std::uint64_t seed) {
    std::uint64_t hash = 0xcbf29ce484222325ull ^ (seed * 0x9e3779b97f4a7c15ull);
    for (const char c : key) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ull;
    }
    hash ^= hash >> 33;
    hash *= 0xff51afd7ed558ccdull;
    hash ^= hash >> 33;
    return hash;
}

} // namespace movanith::context
