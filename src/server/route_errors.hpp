#pragma once

// Internal-error replies of the file and stream routes until the router's shared helpers land.

#include "server/http/message.hpp"
#include "util/error.hpp"

#include <iostream>
#include <string>
#include <string_view>

namespace movanith::server {

inline http::Response route_api_internal_error(std::string_view context, const util::Error& error) {
    std::cerr << "api " << context << ": " << error.message << std::endl;
    return http::text_response(500, "internal error");
}

} // namespace movanith::server

namespace movanith::server {

// Writes the "stream " line and gives back the text the client sees.
inline std::string route_stream_internal_error(std::string_view context, const util::Error& error) {
    std::cerr << "stream " << context << ": " << error.message << std::endl;
    return "internal error";
}

} // namespace movanith::server
