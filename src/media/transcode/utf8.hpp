#pragma once

#include <string>
#include <string_view>

namespace movanith::transcode {

bool is_valid_utf8(std::string_view bytes);

// Invalid sequences become U+FFFD, one per maximal invalid prefix.
std::string utf8_lossy(std::string_view bytes);

} // namespace movanith::transcode
