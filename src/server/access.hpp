#pragma once

// Who is served: the Host check in front of everything, the access check in front of the
// routes that need the control capability, and pairing, which turns that capability into the
// access cookie.

#include "http/message.hpp"
#include "http/router.hpp"
#include "server/host_check.hpp"
#include "server/state.hpp"

#include <optional>
#include <string_view>
#include <vector>

namespace movanith::server {

inline constexpr std::string_view access_cookie_name = "movanith_access";
inline constexpr std::string_view access_cookie_attributes = "; Path=/; HttpOnly; SameSite=Strict";

// 421 "unrecognized LAN server host".
http::Response misdirected_host_reply();

// Middleware: the first Host header must pass lan_host_admitted, else the 421 reply.
boost::asio::awaitable<http::Response> lan_host_check(http::Request& request,
                                                      const http::Handler& next);

// The text after "Bearer " in the first Authorization header (visible ASCII only), or nothing.
std::optional<std::string_view> bearer_token(const http::Headers& headers);

// The value of the first piece (trimmed) that reads "<name>=…", unchanged; nothing otherwise.
std::optional<std::string_view> cookie_value(std::string_view name,
                                             const std::vector<std::string_view>& pieces);

// 401 "unauthorized" with Cache-Control "no-store".
http::Response unauthorized_reply();

// Middleware holding its own copy of the capabilities: the control capability as Bearer token
// (which, when present, decides alone) or access cookie, or on exactly "/api/sse" the desktop
// capability as the first query parameter `desktop`. An admitted request is vouched for: its
// reply is never closed at the connection cap because the client is slow to read it.
http::Middleware lan_access_check(LanCapabilities capabilities);

// POST /api/access: the control capability as Bearer token gives 204 with the access cookie.
http::Response access_pairing(const LanRouterState& state, const http::Headers& headers);

} // namespace movanith::server
