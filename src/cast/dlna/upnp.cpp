/*
 * Finds a renderer's services from its description URL and posts SOAP actions to them. A lookup
 * takes the service list from the process-wide cache or fetches and parses the description, then
 * returns it together with the base URL and the shared HTTP client. soap_call picks a service from
 * that result, resolves its control URL and returns the reply body. The client and the cache are
 * shared between threads, each behind its own mutex, and neither lock is held across a wait.
 */
#include "cast/dlna/upnp.hpp"

#include "cast/dlna/messages.hpp"
#include "cast/receiver_client.hpp"
#include "cast/xml.hpp"
#include "http/message.hpp"
#include "util/numbers.hpp"

#include <boost/url/parse.hpp>

#include <mutex>

namespace movanith::dlna {
namespace {

using cast::CastError;

std::mutex client_mutex;
std::shared_ptr<const http::Client> shared_client;

// The shared receiver client, made on first use; of two made at once, the first stored is kept.
util::Result<std::shared_ptr<const http::Client>> shared_receiver_client() {
    {
        // The lock is released while a client is being made, so others are not held up by it. That
        // is why shared_client is tested again before storing. A failure is not remembered, and
        // the next call tries again.
        std::lock_guard lock(client_mutex);
        if (shared_client) {
            return shared_client;
        }
    }
    auto made = cast::receiver_http_client();
    if (!made) {
        return made;
    }
    std::lock_guard lock(client_mutex);
    if (!shared_client) {
        shared_client = std::move(*made);
    }
    return shared_client;
}

bool safe_service_type(std::string_view type) {
    for (char c : type) {
        // Where char is signed, bytes from 0x80 up are negative and would count as control
        // characters without this cast, which would refuse types with UTF-8 text.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F || c == '"' || c == '<' || c == '&') {
            return false;
        }
    }
    return true;
}

// The same host, the letter case of a name aside; the ports may differ.
bool same_host(const boost::urls::url_view& a, const boost::urls::url_view& b) {
    // Hosts are compared as written, without name resolution, so a name and the IP address it
    // stands for do not match.
    return a.host_type() == b.host_type() &&
           http::ascii_iequals(a.host_address(), b.host_address());
}

} // namespace

cast::HubGuard<ControlUrlCache> lock_control_url_cache() {
    // Local statics are initialised exactly once, even when several threads make the first call
    // together.
    static std::mutex mutex;
    static ControlUrlCache cache;
    return cast::HubGuard<ControlUrlCache>(mutex, cache);
}

std::expected<std::vector<UpnpService>, std::string> read_upnp_services(std::string_view xml) {
    auto document = cast::XmlDocument::parse(xml);
    if (!document) {
        return std::unexpected(document.error());
    }
    std::vector<UpnpService> services;
    document->for_each_element([&](cast::XmlElement element) {
        if (element.local_name() != "service") {
            return;
        }
        auto type = cast::xml_text(element, "serviceType");
        auto control = cast::xml_text(element, "controlURL");
        if (type && control && !control->empty() && safe_service_type(*type)) {
            services.push_back({std::move(*type), std::move(*control)});
        }
    });
    return services;
}

boost::asio::awaitable<std::expected<UpnpDescription, CastError>>
upnp_service_lookup(std::string location) {
    auto client = shared_receiver_client();
    if (!client) {
        co_return std::unexpected(CastError::protocol(client.error().message));
    }
    // Parsed before the cache is asked, so a malformed location never passes.
    auto parsed = boost::urls::parse_uri(location);
    if (!parsed) {
        co_return std::unexpected(CastError::protocol("invalid URL: " + parsed.error().message()));
    }
    // The parsed view borrows the characters of location, so the URL is copied into an owning one
    // that stays valid when the description leaves this coroutine.
    UpnpDescription description{location, boost::urls::url(*parsed), {}, *client};
    {
        // The guard ends with this block, before the fetch. Held across a wait, it would block
        // other users of the cache, and the coroutine might resume on a thread that does not own
        // the mutex.
        auto cache = lock_control_url_cache();
        if (const auto hit = cache->find(location); hit != cache->end()) {
            description.services = hit->second;
            co_return description;
        }
    }
    auto response = co_await description.client->get(location);
    if (!response) {
        co_return std::unexpected(
            CastError::protocol("fetch device desc: " + response.error().message));
    }
    // The status is not looked at: whatever the renderer sent is read as its description.
    auto body = co_await response->text();
    if (!body) {
        co_return std::unexpected(CastError::protocol("read device desc: " + body.error().message));
    }
    auto services = read_upnp_services(*body);
    if (!services) {
        co_return std::unexpected(CastError::protocol(services.error()));
    }
    description.services = std::move(*services);
    // An error page that parses as XML can leave an empty list here. soap_call then reports the
    // service as not found, and soap_call_evicting drops the entry, so the next lookup fetches
    // afresh. Two lookups that miss at the same time both fetch, and the later one overwrites the
    // entry.
    lock_control_url_cache()->insert_or_assign(location, description.services);
    co_return description;
}

boost::asio::awaitable<std::expected<std::string, CastError>>
soap_call(const UpnpDescription& description, std::string_view service, std::string_view action,
          std::string_view arguments) {
    // The first service of the type whose control URL stays on the description's own host; one
    // that points elsewhere counts as absent, so that a description cannot send actions (and
    // the media URL in them) to any host it names.
    const UpnpService* found = nullptr;
    boost::urls::url control;
    for (const UpnpService& entry : description.services) {
        // The caller passes only a fragment: "AVTransport" matches
        // "urn:schemas-upnp-org:service:AVTransport:1". The full type from the description is what
        // goes into the header and the envelope.
        if (entry.service_type.find(service) == std::string::npos) {
            continue;
        }
        const auto reference = boost::urls::parse_uri_reference(entry.control_url);
        // A matching service with a malformed control URL ends the call, even if a later entry
        // would fit.
        if (!reference) {
            co_return std::unexpected(
                CastError::protocol("invalid control URL: " + reference.error().message()));
        }
        boost::urls::url resolved;
        // With a base path of /desc/root.xml, "control/avt" resolves to /desc/control/avt and
        // "/control/avt" to /control/avt. An absolute URL replaces the base altogether, which is
        // why the host is compared only after resolving.
        if (const auto done = boost::urls::resolve(description.base_url, *reference, resolved);
            !done) {
            co_return std::unexpected(
                CastError::protocol("invalid control URL: " + done.error().message()));
        }
        if (same_host(resolved, description.base_url)) {
            found = &entry;
            control = std::move(resolved);
            break;
        }
    }
    if (found == nullptr) {
        co_return std::unexpected(
            CastError::protocol("service " + std::string(service) + " not found"));
    }

    http::Headers headers;
    headers.add("Content-Type", "text/xml; charset=\"utf-8\"");
    // The header value is the full type, a hash sign and the action name, with the double quotes
    // as part of the value.
    headers.add("SOAPACTION", "\"" + found->service_type + "#" + std::string(action) + "\"");
    auto response =
        co_await description.client->post(std::string(control.buffer()), std::move(headers),
                                          soap_envelope(found->service_type, action, arguments));
    if (!response) {
        co_return std::unexpected(
            CastError::protocol(std::string(action) + ": " + response.error().message));
    }
    const unsigned status = response->status();
    if (status < 200 || status > 299) {
        // A SOAP fault's body is not read.
        co_return std::unexpected(CastError::protocol(
            std::string(action) + " -> HTTP " + util::format_uint(status) + " " +
            std::string(http::status_reason(status).value_or("<unknown status code>"))));
    }
    auto body = co_await response->text();
    if (!body) {
        co_return std::unexpected(CastError::protocol(body.error().message));
    }
    co_return std::move(*body);
}

boost::asio::awaitable<std::expected<std::string, CastError>>
soap_call_evicting(const UpnpDescription& description, std::string_view service,
                   std::string_view action, std::string_view arguments) {
    auto result = co_await soap_call(description, service, action, arguments);
    // Any failure evicts, including an HTTP error for an action the renderer merely refused; the
    // cost is one more fetch. Nothing is retried here, and the caller's description keeps its old
    // services. Erasing an entry that is already gone does nothing.
    if (!result) {
        auto cache = lock_control_url_cache();
        cache->erase(description.location);
    }
    co_return result;
}

} // namespace movanith::dlna
