/*
 * Plays the device side of UPnP casting for a test: canned replies go in, the code under test
 * talks to it over HTTP, and the recorded requests come back out for checking. A request first
 * passes the hook, then its body is read, and then it is recorded and a reply is chosen. The
 * test's thread and the server's threads share the reply maps, the request log and the hook, so
 * each access takes the one mutex and readers get copies. Replies are looked up when a request is
 * answered, so a test may change them between requests.
 */
#pragma once

#include "http/http_fixture.hpp"
#include "http/message.hpp"
#include "util/numbers.hpp"

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// A scripted UPnP renderer on the program's own HTTP server (loopback): it serves description
// documents by path, answers SOAP actions by action name, and records every request it gets.
namespace movanith::test {

struct RecordedRequest {
    http::Method method = http::Method::Get;
    std::string target;
    std::vector<http::HeaderField> headers;
    std::string body;
    // The action named by SOAPACTION ("…#Play" → "Play"), empty for other requests.
    std::string action;
};

struct CannedReply {
    unsigned status = 200;
    std::string body;
};

class FakeRenderer {
public:
    FakeRenderer()
        : served_([this](http::Request& request) -> boost::asio::awaitable<http::Response> {
              std::function<void(const std::string&)> hook;
              {
                  std::lock_guard lock(mutex_);
                  // The hook is copied under the lock and called after the lock is gone. A hook
                  // that blocks would otherwise keep the mutex, and neither the other server
                  // thread nor the test could go on.
                  hook = on_action_;
              }
              if (hook) {
                  // Runs for GET requests too, with an empty name when there is no SOAPACTION
                  // header, so a hook has to tolerate one.
                  hook(soap_action(request));
              }
              // The body has to be read before answer() copies request.body into the record.
              co_await http::read_body(request);
              co_return answer(request);
          }) {}

    std::uint16_t port() const { return served_.port(); }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + util::format_uint(port()) + path;
    }

    // The path is compared with the whole request target, so a query string has to be part of it.
    // Serving a path again replaces its earlier reply.
    void serve(const std::string& path, CannedReply reply) {
        std::lock_guard lock(mutex_);
        documents_[path] = std::move(reply);
    }
    // The reply to an action on any control path (200 with an empty response element otherwise).
    void reply_to(const std::string& action, CannedReply reply) {
        std::lock_guard lock(mutex_);
        actions_[action] = std::move(reply);
    }

    // Called with each action's name before it is answered, on one of the server's two threads,
    // so that a test can hold one answer while the other thread serves the rest.
    void on_action(std::function<void(const std::string& action)> hook) {
        std::lock_guard lock(mutex_);
        on_action_ = std::move(hook);
    }

    std::vector<RecordedRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    std::vector<std::string> actions() const {
        std::vector<std::string> out;
        for (const auto& request : requests()) {
            if (!request.action.empty()) {
                out.push_back(request.action);
            }
        }
        return out;
    }
    std::size_t gets(const std::string& target) const {
        std::size_t count = 0;
        for (const auto& request : requests()) {
            // The comparison adds 0 or 1.
            count += request.method == http::Method::Get && request.target == target;
        }
        return count;
    }

private:
    // Records the request before looking for a reply, so one that ends in 404 is still counted.
    // Anything but a GET is treated as an action.
    http::Response answer(http::Request& request) {
        std::lock_guard lock(mutex_);
        RecordedRequest record{request.method, request.target, request.headers.fields(),
                               request.body, soap_action(request)};
        requests_.push_back(record);
        if (request.method == http::Method::Get) {
            const auto found = documents_.find(request.target);
            if (found == documents_.end()) {
                return http::text_response(404, "<html><body>Not Found</body>");
            }
            return canned(found->second);
        }
        const auto found = actions_.find(record.action);
        if (found != actions_.end()) {
            return canned(found->second);
        }
        return canned({200, "<?xml version=\"1.0\"?><s:Envelope><s:Body><u:" + record.action +
                                "Response/></s:Body></s:Envelope>"});
    }

    // Takes what follows the last '#' and drops the closing quote: "urn:x#Play" in quotes gives
    // Play" and then Play. A missing header or a value without '#' gives an empty name.
    static std::string soap_action(const http::Request& request) {
        std::string action;
        if (const std::string* soap = request.headers.find("SOAPACTION")) {
            const std::size_t hash = soap->rfind('#');
            if (hash != std::string::npos) {
                action = soap->substr(hash + 1);
                if (!action.empty() && action.back() == '"') {
                    action.pop_back();
                }
            }
        }
        return action;
    }

    // The content type is set after text_response has built the response, so canned bodies go out
    // as XML whatever type it chose.
    static http::Response canned(const CannedReply& reply) {
        http::Response response = http::text_response(reply.status, reply.body);
        response.headers.set("Content-Type", "text/xml; charset=\"utf-8\"");
        return response;
    }

    // Mutable so that the const readers can lock it.
    mutable std::mutex mutex_;
    std::map<std::string, CannedReply> documents_;
    std::map<std::string, CannedReply> actions_;
    std::vector<RecordedRequest> requests_;
    std::function<void(const std::string&)> on_action_;
    // Declared last, so it is built after the mutex, maps and log its handler uses through this,
    // and destroyed before them.
    ServedHandler served_;
};

// A device description listing the given (serviceType, controlURL) pairs; a null-like "-"
// leaves the controlURL element out.
inline std::string description_xml(const std::vector<std::pair<std::string, std::string>>& services,
                                   const std::string& friendly_name = "Test renderer") {
    // The texts go into the XML as they are, so a name or URL holding & or < has to be passed
    // already escaped.
    std::string xml = "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\">"
                      "<device><deviceType>urn:schemas-upnp-org:device:MediaRenderer:1"
                      "</deviceType><friendlyName>" +
                      friendly_name + "</friendlyName><serviceList>";
    for (const auto& [type, control] : services) {
        xml += "<service>\n  <serviceType>" + type + "</serviceType>";
        if (control != "-") {
            xml += "<controlURL>" + control + "</controlURL>";
        }
        xml += "<SCPDURL>/scpd.xml</SCPDURL></service>";
    }
    return xml + "</serviceList></device></root>";
}

inline constexpr const char* av_transport_1 = "urn:schemas-upnp-org:service:AVTransport:1";
inline constexpr const char* rendering_control_1 =
    "urn:schemas-upnp-org:service:RenderingControl:1";

// A GetPositionInfo answer holding `inner` (RelTime, TrackDuration …).
inline std::string position_reply(const std::string& inner) {
    // The inner text is inserted as markup, so the caller passes whole elements.
    return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/"
           "envelope/\"><s:Body><u:GetPositionInfoResponse xmlns:u=\"" +
           std::string(av_transport_1) + "\">" + inner +
           "</u:GetPositionInfoResponse></s:Body></s:Envelope>";
}

// A GetTransportInfo answer with this CurrentTransportState.
inline std::string transport_reply(const std::string& state) {
    return "<s:Envelope xmlns:s=\"s\"><s:Body><u:GetTransportInfoResponse xmlns:u=\"u\">"
           "<CurrentTransportState>" +
           state +
           "</CurrentTransportState><CurrentTransportStatus>OK</CurrentTransportStatus>"
           "</u:GetTransportInfoResponse></s:Body></s:Envelope>";
}

} // namespace movanith::test
