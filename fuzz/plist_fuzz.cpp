// plist_value on arbitrary answers: the text before the first NUL byte is the key, the rest the
// property list. A value found is always a finite number.

#include "cast/airplay/plist.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t split = input.find('\0');
    std::string_view key = split == std::string_view::npos ? "position" : input.substr(0, split);
    std::string_view text = split == std::string_view::npos ? input : input.substr(split + 1);
    for (std::string_view name : {key, std::string_view("duration")}) {
        auto value = movanith::airplay::plist_value(text, name);
        if (value && !std::isfinite(*value)) {
            std::abort();
        }
    }
    return 0;
}
