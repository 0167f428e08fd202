#pragma once

// minisign signatures (Ed25519), checked with libsodium.

#include "util/error.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace movanith::updater {

struct MinisignPublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

// The key setting: standard base64 of a public key file's two lines ("untrusted comment: …",
// then base64 of "Ed", the key id and the key), each ended by a line feed.
util::Result<MinisignPublicKey> parse_minisign_public_key(std::string_view setting);

// Checks `data` against `signature`, the standard base64 of a signature file's four lines. Both
// the signature of the data ("ED": over its BLAKE2b-512 hash, legacy "Ed": over the data itself)
// and the global signature over that signature and the trusted comment must verify, made by the
// key with the key's id. The untrusted comment is not covered by any signature.
util::Status verify_minisign(const MinisignPublicKey& key, std::string_view signature,
                             std::span<const std::uint8_t> data);

} // namespace movanith::updater
