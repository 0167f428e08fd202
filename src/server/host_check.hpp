#pragma once

// The test of the Host check, apart from the middleware so that it can be exercised alone.

#include <optional>
#include <string_view>

namespace movanith::server {

// Whether a Host header value names "localhost" (any letter case) or an IP address in standard
// text form, with an optional port: visible ASCII only, no user information, a valid URI
// authority. No value (the header is missing) is refused.
bool lan_host_admitted(std::optional<std::string_view> host);

// Visible ASCII as header values count it: the printable range, the blank and the tab.
bool visible_ascii(std::string_view text);

} // namespace movanith::server
