#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <vector>

// What the kernel tells of a process and of the sockets of a network namespace, for tests and
// benchmarks that look at a server from outside.
namespace movanith::test {

// The resident set of a process in MB; 0 when it cannot be read.
double resident_mb(pid_t pid);

// One IPv4 TCP socket as /proc/net/tcp lists it (addresses in network byte order, as s_addr).
struct TcpSocket {
    std::uint32_t local_address = 0;
    std::uint16_t local_port = 0;
    std::uint32_t remote_address = 0;
    std::uint16_t remote_port = 0;
    unsigned state = 0;            // 1: established, 10: listening, ...
    std::size_t send_queue = 0;    // bytes not yet acknowledged by the peer
    std::size_t receive_queue = 0; // bytes not yet read by the socket's owner
};

// The IPv4 TCP sockets of the calling thread's network namespace.
std::vector<TcpSocket> tcp_sockets();

} // namespace movanith::test
