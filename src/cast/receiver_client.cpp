/*
 * Builds a new shared, read-only HTTP client on each call, so a caller that wants reuse must keep
 * it.
 */
#include "cast/receiver_client.hpp"

namespace movanith::cast {

util::Result<std::shared_ptr<const http::Client>> receiver_http_client() {
    http::ClientOptions options;
    options.total_timeout = receiver_request_limit;
    options.plain_http_only = true;
    return std::make_shared<const http::Client>(options);
}

} // namespace movanith::cast
