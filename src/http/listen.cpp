/*
 * Opens IPv4 listening sockets and takes connections from them with direct socket calls, handing
 * failures back as results or errno values. A socket from `listen_tcp_v4` has to pass through
 * `set_non_blocking` before `accept_pending` is used on it, or the accept would block when no
 * connection waits.
 */
#include "http/listen.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

namespace movanith::http {

util::Result<std::shared_ptr<platform::UniqueFd>> listen_tcp_v4(const std::string& address,
                                                                std::uint16_t port, int backlog) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) {
        return util::fail("invalid IPv4 address " + address);
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return util::fail_errno("socket", errno);
    }
    // Ownership is handed over before the next call that can fail, so the error returns below need
    // no close of their own.
    auto socket = std::make_shared<platform::UniqueFd>(fd);
    int on = 1;
    // Must come before bind, which is the call this option affects.
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        return util::fail_errno("setsockopt", errno);
    }
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        return util::fail_errno("bind", errno);
    }
    if (::listen(fd, backlog) != 0) {
        return util::fail_errno("listen", errno);
    }
    return socket;
}

util::Status set_non_blocking(const platform::UniqueFd& socket) {
    int flags = ::fcntl(socket.get(), F_GETFL);
    // F_SETFL replaces the status flags as a set, so the new flag is added to those just read.
    if (flags < 0 || ::fcntl(socket.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
        return util::fail_errno("set non-blocking", errno);
    }
    return {};
}

Accepted accept_pending(int listener) {
    for (;;) {
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) {
            return {fd, 0};
        }
        // An interrupting signal says nothing about waiting connections, so the accept is tried
        // again.
        if (errno == EINTR) {
            continue;
        }
        // Folds both names for "nothing waiting" into one, so callers compare with EAGAIN only.
        return {-1, errno == EWOULDBLOCK ? EAGAIN : errno};
    }
}

util::Result<std::uint16_t> local_port(const platform::UniqueFd& socket) {
    sockaddr_in addr{};
    socklen_t length = sizeof addr;
    if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
        return util::fail_errno("getsockname", errno);
    }
    // For a socket bound to port 0 this is the port the kernel chose.
    return ntohs(addr.sin_port);
}

} // namespace movanith::http
