#pragma once

// The UPnP layer under DLNA control: a renderer's device description read into its services
// and their control URLs (cached per description URL for the life of the process), and SOAP
// actions sent to one of those services.

#include "cast/error.hpp"
#include "cast/hub.hpp"
#include "http/client.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>

#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace movanith::dlna {

struct UpnpService {
    std::string service_type; // trimmed, e.g. "urn:schemas-upnp-org:service:AVTransport:1"
    std::string control_url;  // trimmed, as written (often relative)

    bool operator==(const UpnpService&) const = default;
};

struct UpnpDescription {
    std::string location;              // the description URL as the caller gave it
    boost::urls::url base_url;         // `location` parsed; control URLs resolve against it
    std::vector<UpnpService> services; // in document order; may be empty
    std::shared_ptr<const http::Client> client;
};

// Description URL (byte for byte) to its services.
using ControlUrlCache = std::map<std::string, std::vector<UpnpService>, std::less<>>;

// The process-wide cache, created on first use; hold the guard only for a lookup or a change.
cast::HubGuard<ControlUrlCache> lock_control_url_cache();

// The services of the description at `location`: from the cache, else read (whatever the status)
// and cached, an empty list included. Failures, kind protocol: the client's or the URL parser's
// text, "fetch device desc: …", "read device desc: …", the XML reader's text.
boost::asio::awaitable<std::expected<UpnpDescription, cast::CastError>>
upnp_service_lookup(std::string location);

// Posts the action to the first service whose type contains `service`; the reply body. Failures:
// "service <name> not found", the URL parser's text, "<action>: <client error>",
// "<action> -> HTTP <status> <reason>" (body unread), the body's read error alone.
boost::asio::awaitable<std::expected<std::string, cast::CastError>>
soap_call(const UpnpDescription& description, std::string_view service, std::string_view action,
          std::string_view arguments);

// The same; a failure also drops the description from the cache so the next lookup reads it again.
boost::asio::awaitable<std::expected<std::string, cast::CastError>>
soap_call_evicting(const UpnpDescription& description, std::string_view service,
                   std::string_view action, std::string_view arguments);

// The services a description lists: each "service" element with a serviceType and a non-empty
// controlURL child. A type that could break out of the envelope's attribute or the SOAPACTION
// header (control characters, '"', '<', '&') is skipped.
std::expected<std::vector<UpnpService>, std::string> read_upnp_services(std::string_view xml);

} // namespace movanith::dlna
