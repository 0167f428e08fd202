// The XML reader and the helpers over it on arbitrary documents: parse, the walk in document
// order, local names, xml_text, the friendly name, the status reply readers and H:MM:SS times.
// Escaped text always reads back unchanged: "<a>" + xml_escape(s) + "</a>" gives s for any
// non-empty s without CR (line ends are normalised) or NUL (texts end there).

#include "cast/discovery/device.hpp"
#include "cast/dlna/messages.hpp"
#include "cast/xml.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace movanith;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);

    if (auto document = cast::XmlDocument::parse(input)) {
        std::size_t count = 0;
        document->for_each_element([&](cast::XmlElement element) {
            ++count;
            const std::string_view local = element.local_name();
            if (local.size() > element.name().size() || !element.name().ends_with(local)) {
                std::abort();
            }
            for (const cast::XmlElement& child : element.children()) {
                (void)cast::xml_text(element, child.local_name());
            }
        });
        const auto first = document->find_element([](cast::XmlElement) { return true; });
        if ((count == 0) != !first) {
            std::abort();
        }
    }
    (void)discovery::description_friendly_name(input);
    (void)dlna::read_position_info(input);
    (void)dlna::read_transport_state(input);
    if (const auto seconds = dlna::parse_hms_time(input); seconds && !std::isfinite(*seconds)) {
        std::abort();
    }

    if (!input.empty() && input.find('\r') == std::string_view::npos &&
        input.find('\0') == std::string_view::npos) {
        const auto round_trip = cast::XmlDocument::parse("<a>" + cast::xml_escape(input) + "</a>");
        if (!round_trip) {
            std::abort();
        }
        const auto root = round_trip->find_element([](cast::XmlElement) { return true; });
        if (!root || root->text() != input) {
            std::abort();
        }
    }
    return 0;
}
