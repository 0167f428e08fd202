/*
 * Fills a buffer with getrandom in a loop, since one call may return fewer bytes than asked or be
 * interrupted by a signal.
 */
#include "platform/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace movanith::platform {

util::Status fill_random(std::span<std::byte> bytes) {
    // An empty span succeeds without a call.
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return util::fail_errno("getrandom", errno);
        }
        filled += static_cast<std::size_t>(got);
    }
    return {};
}

} // namespace movanith::platform
