/*
 * Builds the record of a discovered receiver and extracts a UPnP renderer's display name from its
 * XML description, falling back to a fixed name when none can be read.
 */
#include "cast/discovery/device.hpp"

#include "cast/xml.hpp"
#include "util/text.hpp"

namespace movanith::discovery {

cast::CastDevice new_cast_device(std::string name, cast::CastProtocol protocol,
                                 std::string address) {
    cast::CastDevice device;
    // The id copies the address, so it must be built before the address is moved into the record
    // below.
    device.id = std::string(cast::cast_protocol_name(protocol)) + ":" + address;
    device.name = std::string(util::utf8_prefix(name, max_receiver_name));
    device.protocol = protocol;
    device.address = std::move(address);
    device.capabilities = {true, true, true};
    device.online = true;
    return device;
}

std::string description_friendly_name(std::string_view description) {
    const auto document = cast::XmlDocument::parse(description);
    if (!document) {
        return std::string(default_dlna_name);
    }
    const auto element = document->find_element(cast::local_name_iequals("friendlyName"));
    const auto text = element ? element->text() : std::nullopt;
    if (!text) {
        return std::string(default_dlna_name);
    }
    // Text made only of blanks trims to "", which is returned instead of the default name.
    return std::string(util::trim(*text, util::Blanks::Unicode));
}

} // namespace movanith::discovery
