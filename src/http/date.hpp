#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace movanith::http {

// HTTP dates (IMF-fixdate, RFC 850 and asctime forms), in whole Unix seconds.
std::optional<std::int64_t> parse_http_date(std::string_view text);

// IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"), independent of the C locale.
std::string format_http_date(std::int64_t unix_seconds);

} // namespace movanith::http
