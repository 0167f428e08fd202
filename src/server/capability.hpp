#pragma once

// The access capabilities of one LAN server start: random secrets that admit whoever presents
// them. Never log one.

#include "util/error.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace movanith::server {

// 32 random bytes in the base64url alphabet without padding: exactly 43 characters, none of which
// needs escaping in a URL path, a query, a cookie or a header. Compare only with
// capability_equals.
struct Capability {
    std::string value;
};

inline constexpr std::size_t capability_bytes = 32;
inline constexpr std::size_t capability_length = 43;

// A new capability from the system random source; an error when the source fails.
util::Result<Capability> generate_capability();

// Unpadded base64url (RFC 4648 section 5).
std::string base64url_unpadded(std::string_view bytes);

// True exactly when both have the same length and the same bytes. A length mismatch answers at
// once; otherwise every byte is compared, so the time does not tell where a difference lies.
bool capability_equals(std::string_view expected, std::string_view presented);

} // namespace movanith::server
