#pragma once

// The HTTP client configuration with which the program talks to receivers and reads device
// descriptions: 10 s for a whole request, no proxy, plain HTTP.

#include "http/client.hpp"
#include "util/error.hpp"

#include <memory>

namespace movanith::cast {

inline constexpr std::chrono::milliseconds receiver_request_limit{10'000};

// A new client; the failure is the client library's text.
util::Result<std::shared_ptr<const http::Client>> receiver_http_client();

} // namespace movanith::cast
