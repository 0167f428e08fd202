/*
 * Polls the descriptor in slices of 200 ms, so that the deadline is looked at even while the child
 * stays silent.
 */
#include "support/child_output.hpp"

#include <poll.h>
#include <unistd.h>

namespace movanith::test {

bool wait_for_output(int fd, std::string_view text, std::chrono::seconds limit, std::string& seen) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[4096];
    // All of `seen` is searched after each read, so a text split across two reads is still found.
    while (seen.find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        pollfd watched{fd, POLLIN, 0};
        if (::poll(&watched, 1, 200) <= 0) {
            continue;
        }
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) {
            return false;
        }
        seen.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

} // namespace movanith::test
