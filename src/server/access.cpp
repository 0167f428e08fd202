/*
 * Decides which LAN requests reach their handler: one check looks at the Host header, the other
 * compares what the request presents with the server's capabilities, and each either answers
 * itself or awaits the next handler. Pairing takes the control capability as a Bearer token and
 * returns it in the cookie that the access check later looks for. The parsing helpers return views
 * into the request's own text, so that text must stay unchanged while a result is in use.
 */
#include "server/access.hpp"

#include "server/capability.hpp"
#include "server/host_check.hpp"
#include "util/text.hpp"

#include <memory>
#include <string>

namespace movanith::server {

namespace {

// Keeps empty pieces, so there is one piece more than there are separators: "a&&b" gives "a", ""
// and "b", and an empty text gives one empty piece.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    for (;;) {
        auto at = text.find(separator);
        pieces.push_back(text.substr(0, at));
        if (at == std::string_view::npos) {
            return pieces;
        }
        text.remove_prefix(at + 1);
    }
}

// The value of the first `desktop` parameter of a raw query, not decoded.
std::optional<std::string_view> desktop_parameter(std::string_view query) {
    // A piece without "=" is passed over, so "desktop&desktop=x" yields "x"; "desktop=" yields an
    // empty value, not nothing.
    for (std::string_view piece : split(query, '&')) {
        auto eq = piece.find('=');
        if (eq == std::string_view::npos) {
            continue;
        }
        if (piece.substr(0, eq) == "desktop") {
            return piece.substr(eq + 1);
        }
    }
    return std::nullopt;
}

std::optional<std::string_view> access_cookie(const http::Headers& headers) {
    for (std::string_view value : headers.find_all("Cookie")) {
        if (!visible_ascii(value)) {
            continue;
        }
        if (auto found = cookie_value(access_cookie_name, split(value, ';'))) {
            return found;
        }
    }
    return std::nullopt;
}

boost::asio::awaitable<http::Response>
check_access(std::shared_ptr<const LanCapabilities> capabilities, http::Request& request,
             const http::Handler& next) {
    std::optional<std::string_view> presented = bearer_token(request.headers);
    // The cookie is looked up only when there is no usable Bearer token, so a wrong token is not
    // rescued by a good cookie.
    if (!presented) {
        presented = access_cookie(request.headers);
    }
    bool authorized =
        presented && capability_equals(capabilities->control_capability.value, *presented);
    if (request.path == "/api/sse" && request.query) {
        if (auto desktop = desktop_parameter(*request.query)) {
            // The comparison stands left of the || and therefore runs even for a request already
            // authorized; a wrong `desktop` value takes nothing away from a good token or cookie.
            authorized = capability_equals(capabilities->desktop_sse_capability.value, *desktop) ||
                         authorized;
        }
    }
    if (!authorized) {
        co_return unauthorized_reply();
    }
    request.vouched = true;
    co_return co_await next(request);
}

} // namespace

http::Response misdirected_host_reply() {
    return http::text_response(421, "unrecognized LAN server host");
}

boost::asio::awaitable<http::Response> lan_host_check(http::Request& request,
                                                      const http::Handler& next) {
    const std::string* host = request.headers.find("Host");
    if (!lan_host_admitted(host ? std::optional<std::string_view>(*host) : std::nullopt)) {
        co_return misdirected_host_reply();
    }
    co_return co_await next(request);
}

std::optional<std::string_view> bearer_token(const http::Headers& headers) {
    const std::string* value = headers.find("Authorization");
    if (value == nullptr || !visible_ascii(*value)) {
        return std::nullopt;
    }
    std::string_view text = *value;
    if (!text.starts_with("Bearer ")) {
        return std::nullopt;
    }
    return text.substr(7);
}

std::optional<std::string_view> cookie_value(std::string_view name,
                                             const std::vector<std::string_view>& pieces) {
    for (std::string_view piece : pieces) {
        piece = util::trim(piece, util::Blanks::AsciiSpace);
        // The size test comes first because it makes piece[name.size()] a valid index. The "="
        // must follow the name directly: for the name "a", neither "ab=1" nor "a =1" matches.
        if (piece.size() > name.size() && piece.starts_with(name) && piece[name.size()] == '=') {
            return piece.substr(name.size() + 1);
        }
    }
    return std::nullopt;
}

http::Response unauthorized_reply() {
    http::Response response = http::text_response(401, "unauthorized");
    response.headers.add("Cache-Control", "no-store");
    return response;
}

http::Middleware lan_access_check(LanCapabilities capabilities) {
    // The middleware and the coroutines it starts share this one copy; check_access takes the
    // pointer by value, so the capabilities outlive a suspended request.
    auto shared = std::make_shared<const LanCapabilities>(std::move(capabilities));
    return [shared](http::Request& request, const http::Handler& next) {
        return check_access(shared, request, next);
    };
}

http::Response access_pairing(const LanRouterState& state, const http::Headers& headers) {
    auto token = bearer_token(headers);
    if (!token || !capability_equals(state.capabilities.control_capability.value, *token)) {
        return unauthorized_reply();
    }
    http::Response response = http::empty_response(204);
    std::string cookie(access_cookie_name);
    cookie.append("=").append(state.capabilities.control_capability.value);
    cookie.append(access_cookie_attributes);
    response.headers.add("Set-Cookie", std::move(cookie));
    response.headers.add("Cache-Control", "no-store");
    return response;
}

} // namespace movanith::server
