// The SSDP answer parser on arbitrary datagrams: it must never crash, and a location it finds
// comes from valid UTF-8, holds no line break pair and has no blank at either end.

#include "cast/discovery/ssdp.hpp"
#include "util/text.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view datagram(reinterpret_cast<const char*>(data), size);
    const auto location = movanith::discovery::ssdp_reply_location(datagram);
    if (!location) {
        return 0;
    }
    if (!movanith::util::is_valid_utf8(datagram) || location->find("\r\n") != std::string::npos ||
        movanith::util::trim(*location, movanith::util::Blanks::Unicode) != *location ||
        datagram.find(*location) == std::string_view::npos) {
        std::abort();
    }
    return 0;
}
