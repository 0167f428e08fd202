#pragma once

#include "http/message.hpp"
#include "util/error.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace movanith::http {

// An IPv4 TCP socket bound to `address` ("0.0.0.0", "127.0.0.1") and `port` (0: any) and
// listening with `backlog`; close-on-exec, SO_REUSEADDR set (SO_REUSEPORT never). Still blocking.
util::Result<std::shared_ptr<platform::UniqueFd>> listen_tcp_v4(const std::string& address,
                                                                std::uint16_t port, int backlog);
util::Status set_non_blocking(const platform::UniqueFd& socket);
// What one accept on a non-blocking listening socket gave: a connection (close-on-exec and
// non-blocking), nothing waiting (`fd` < 0 and `error` EAGAIN), or the accept's errno.
struct Accepted {
    int fd = -1;
    int error = 0;
};
Accepted accept_pending(int listener);

// The port a bound socket listens on.
util::Result<std::uint16_t> local_port(const platform::UniqueFd& socket);

} // namespace movanith::http
