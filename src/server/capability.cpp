/*
 * Creates the server's secret capabilities and compares them with what a request presents. Random
 * bytes are encoded as URL-safe text, and that text is the form in which a capability is later
 * kept and compared.
 */
#include "server/capability.hpp"

#include "platform/random.hpp"

#include <array>
#include <cstdint>

namespace movanith::server {

std::string base64url_unpadded(std::string_view bytes) {
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    // The sum rounds up to the exact unpadded length: 32 bytes give (128 + 2) / 3 = 43 characters.
    out.reserve((bytes.size() * 4 + 2) / 3);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t group = static_cast<std::uint8_t>(bytes[i]) << 16 |
                              static_cast<std::uint8_t>(bytes[i + 1]) << 8 |
                              static_cast<std::uint8_t>(bytes[i + 2]);
        out += alphabet[(group >> 18) & 63];
        out += alphabet[(group >> 12) & 63];
        out += alphabet[(group >> 6) & 63];
        out += alphabet[group & 63];
    }
    // Zero to two bytes remain. For 32 bytes, ten full groups give 40 characters and the two left
    // over give the last 3.
    std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        // The missing low bits are zero: the single byte 0xFF splits into 63 and 48, which encodes
        // as "_w".
        std::uint32_t group = static_cast<std::uint8_t>(bytes[i]) << 16;
        out += alphabet[(group >> 18) & 63];
        out += alphabet[(group >> 12) & 63];
    } else if (rest == 2) {
        std::uint32_t group = static_cast<std::uint8_t>(bytes[i]) << 16 |
                              static_cast<std::uint8_t>(bytes[i + 1]) << 8;
        out += alphabet[(group >> 18) & 63];
        out += alphabet[(group >> 12) & 63];
        out += alphabet[(group >> 6) & 63];
    }
    return out;
}

util::Result<Capability> generate_capability() {
    std::array<std::byte, capability_bytes> random{};
    if (auto filled = platform::fill_random(random); !filled) {
        return std::unexpected(filled.error());
    }
    std::string encoded = base64url_unpadded(
        std::string_view(reinterpret_cast<const char*>(random.data()), random.size()));
    random.fill(std::byte{0});
    return Capability{std::move(encoded)};
}

bool capability_equals(std::string_view expected, std::string_view presented) {
    if (expected.size() != presented.size()) {
        return false;
    }
    // Volatile keeps the compiler from turning the loop into an early-exit comparison.
    volatile unsigned char difference = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // A differing bit sets a bit in `difference`, and the OR never clears it again, so zero at
        // the end means that no byte differed.
        difference = difference | (static_cast<unsigned char>(expected[i]) ^
                                   static_cast<unsigned char>(presented[i]));
    }
    return difference == 0;
}

} // namespace movanith::server
