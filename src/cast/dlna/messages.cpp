/*
 * Builds the request texts for a DLNA renderer and reads its status replies. A cast command
 * becomes a list of actions whose arguments are finished XML, and soap_envelope later wraps one
 * action at a time for sending. In the other direction a reply is parsed as XML, the wanted
 * element is found by its local name, and its text becomes seconds or a transport state. The
 * functions share no mutable state.
 */
#include "cast/dlna/messages.hpp"

#include "cast/xml.hpp"
#include "util/numbers.hpp"
#include "util/text.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

namespace movanith::dlna {
namespace {

DlnaAction av_transport(std::string action, std::string arguments) {
    return {"AVTransport", std::move(action), std::move(arguments)};
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// A finite decimal number: [sign] (digits [. digits] | . digits) [e [sign] digits].
std::optional<double> parse_decimal(std::string_view text) {
    // The grammar is walked by hand because from_chars would also accept "inf" and "nan" and would
    // stop quietly at trailing text. The position i is shared with the digits lambda, which
    // returns how many digits it passed.
    std::size_t i = 0;
    const auto digits = [&] {
        const std::size_t start = i;
        while (i < text.size() && is_digit(text[i])) {
            ++i;
        }
        return i - start;
    };
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        ++i;
    }
    std::size_t mantissa = digits();
    if (i < text.size() && text[i] == '.') {
        ++i;
        mantissa += digits();
    }
    // Digits on both sides of the point are added up, so "5." and ".5" pass while "." and "+" are
    // refused. An empty text also ends here, which keeps text.front() below valid.
    if (mantissa == 0) {
        return std::nullopt;
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
            ++i;
        }
        // An exponent mark needs a digit after it: "1e3" is 1000, but "1e" and "1e+" are refused.
        if (digits() == 0) {
            return std::nullopt;
        }
    }
    if (i != text.size()) {
        return std::nullopt;
    }
    // from_chars takes no '+'; the grammar has been checked above.
    const std::string_view number = text.front() == '+' ? text.substr(1) : text;
    double value = 0;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (ec != std::errc{} || end != number.data() + number.size() || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

char ascii_upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

std::optional<double> first_time(const cast::XmlDocument& document, std::string_view name) {
    // Only the first element of this name counts. If its text is no time, such as NOT_IMPLEMENTED,
    // the result is empty and no later element is tried.
    const auto element = document.find_element(cast::local_name_iequals(name));
    if (!element) {
        return std::nullopt;
    }
    const auto text = element->text();
    return text ? parse_hms_time(*text) : std::nullopt;
}

} // namespace

std::string didl_lite_metadata(std::string_view title, std::string_view url) {
    return "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
           "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
           "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\" "
           "xmlns:dlna=\"urn:schemas-dlna-org:metadata-1-0/\">"
           "<item id=\"0\" parentID=\"-1\" restricted=\"1\"><dc:title>" +
           cast::xml_escape(title) + "</dc:title><res protocolInfo=\"http-get:*:video/mp4:*\">" +
           cast::xml_escape(url) +
           "</res><upnp:class>object.item.videoItem</upnp:class></item></DIDL-Lite>";
}

std::vector<DlnaAction> dlna_actions(const cast::ReceiverCommand& command) {
    const std::string instance(instance_only_arguments);
    switch (command.kind) {
    case cast::ReceiverCommandKind::Load:
        // The metadata is an XML document carried as text inside another, so it is escaped as a
        // whole after didl_lite_metadata has escaped the title and URL within it. An ampersand in
        // the title thus becomes &amp; and then &amp;amp;, one layer for each of the two parses on
        // the renderer's side.
        return {av_transport("SetAVTransportURI",
                             instance + "<CurrentURI>" + cast::xml_escape(command.url) +
                                 "</CurrentURI><CurrentURIMetaData>" +
                                 cast::xml_escape(didl_lite_metadata(command.title, command.url)) +
                                 "</CurrentURIMetaData>"),
                av_transport("Play", instance + "<Speed>1</Speed>")};
    case cast::ReceiverCommandKind::Play:
        return {av_transport("Play", instance + "<Speed>1</Speed>")};
    case cast::ReceiverCommandKind::Pause:
        return {av_transport("Pause", instance)};
    case cast::ReceiverCommandKind::Stop:
        return {av_transport("Stop", instance)};
    case cast::ReceiverCommandKind::Seek:
        return {av_transport("Seek", instance + "<Unit>REL_TIME</Unit><Target>" +
                                         format_hms_time(command.value) + "</Target>")};
    case cast::ReceiverCommandKind::Volume:
        // Volume belongs to RenderingControl, so this command needs that service in the
        // description, unlike the others, which use AVTransport.
        return {{"RenderingControl", "SetVolume",
                 instance + "<Channel>Master</Channel><DesiredVolume>" +
                     util::format_int(dlna_volume(command.value)) + "</DesiredVolume>"}};
    }
    // Reached only by a kind outside the cases above; dlna_command then has nothing to send.
    return {};
}

DlnaAction get_position_info_action() {
    return av_transport("GetPositionInfo", std::string(instance_only_arguments));
}

DlnaAction get_transport_info_action() {
    return av_transport("GetTransportInfo", std::string(instance_only_arguments));
}

std::string soap_envelope(std::string_view service_type, std::string_view action,
                          std::string_view arguments) {
    std::string body = "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
                       "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                       "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>";
    // Nothing is escaped here. The arguments are already XML and would turn into plain text if
    // escaped again, and read_upnp_services has skipped types whose characters would end the
    // quoted attribute.
    body.append("<u:").append(action).append(" xmlns:u=\"").append(service_type).append("\">");
    body.append(arguments);
    body.append("</u:").append(action).append("></s:Body></s:Envelope>");
    return body;
}

std::string format_hms_time(double seconds) {
    // 2^64 as a double; every double below it converts to uint64 without undefined behaviour.
    constexpr double limit = 18446744073709551616.0;
    std::uint64_t whole = 0;
    if (seconds >= limit) {
        whole = std::numeric_limits<std::uint64_t>::max();
    } else if (seconds > 0) { // NaN and negatives stay 0
        whole = static_cast<std::uint64_t>(seconds);
    }
    // For 3725.9 whole is 3725: the remainder 125 after the full hour gives 2 minutes, 3725 % 60
    // gives 5 seconds and 3725 / 3600 gives 1 hour, so the text is "1:02:05". The hours are not
    // padded.
    const std::uint64_t minutes = whole % 3600 / 60;
    const std::uint64_t secs = whole % 60;
    std::string text = util::format_uint(whole / 3600);
    text += ':';
    text += static_cast<char>('0' + minutes / 10);
    text += static_cast<char>('0' + minutes % 10);
    text += ':';
    text += static_cast<char>('0' + secs / 10);
    text += static_cast<char>('0' + secs % 10);
    return text;
}

std::optional<double> parse_hms_time(std::string_view text) {
    text = util::trim(text, util::Blanks::Unicode);
    double total = 0;
    constexpr double scales[] = {1, 60, 3600};
    // Pieces are taken from the right, so a missing hour or minute needs no special case:
    // "1:02:05" adds 5, 120 and 3600 to 3725, and "2:05" gives 125. Minutes and seconds are not
    // held below 60, so "90:00" is 5400.
    for (double scale : scales) {
        const std::size_t colon = text.rfind(':');
        const std::string_view piece =
            colon == std::string_view::npos ? text : text.substr(colon + 1);
        const auto value = parse_decimal(piece);
        if (!value) {
            return std::nullopt;
        }
        total += *value * scale;
        if (colon == std::string_view::npos) {
            break;
        }
        text = text.substr(0, colon);
    }
    // Each piece is finite, yet scaling can still overflow, as with 1e308 in the hours.
    if (!std::isfinite(total)) {
        return std::nullopt;
    }
    return total;
}

int dlna_volume(double level) {
    // NaN compares false with both bounds, so it would pass the clamp unchanged, and converting it
    // to int is undefined.
    if (std::isnan(level)) {
        return 0;
    }
    const double clamped = level < 0 ? 0 : level > 1 ? 1 : level;
    // The cast alone would cut off the fraction: 0.29 * 100.0 lies just below 29 in binary and
    // would become 28.
    return static_cast<int>(std::round(clamped * 100.0));
}

std::expected<PositionInfo, cast::CastError> read_position_info(std::string_view reply) {
    const auto document = cast::XmlDocument::parse(reply);
    std::optional<double> position;
    if (document) {
        position = first_time(*document, "RelTime");
    }
    // A position exists only after a successful parse, so dereferencing the document below is
    // valid. A reply that is not XML gives the same error as one without RelTime, while a missing
    // duration is no failure.
    if (!position) {
        return std::unexpected(cast::CastError::protocol("no RelTime in position info"));
    }
    return PositionInfo{*position, first_time(*document, "TrackDuration")};
}

std::optional<cast::TransportState> read_transport_state(std::string_view reply) {
    const auto document = cast::XmlDocument::parse(reply);
    if (!document) {
        return std::nullopt;
    }
    // The search for the state is confined to this element, so a SOAP fault or the reply to
    // another action yields nothing.
    const auto response = document->find_element(cast::local_name_is("GetTransportInfoResponse"));
    if (!response) {
        return std::nullopt;
    }
    const auto current = cast::local_name_iequals("CurrentTransportState");
    const auto plain = cast::local_name_iequals("TransportState");
    const auto state =
        response->find_descendant([&](cast::XmlElement e) { return current(e) || plain(e); });
    if (!state || !state->text()) {
        return std::nullopt;
    }
    std::string text(util::trim(*state->text(), util::Blanks::Unicode));
    for (char& c : text) {
        c = ascii_upper(c);
    }
    // A renderer that is still changing state counts as playing.
    if (text == "PLAYING" || text == "TRANSITIONING") {
        return cast::TransportState::Playing;
    }
    if (text == "PAUSED_PLAYBACK" || text == "PAUSED_RECORDING") {
        return cast::TransportState::Paused;
    }
    if (text == "STOPPED" || text == "NO_MEDIA_PRESENT") {
        return cast::TransportState::Stopped;
    }
    return std::nullopt;
}

} // namespace movanith::dlna
