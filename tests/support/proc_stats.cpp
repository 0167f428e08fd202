/*
 * Reads a process's memory use and the IPv4 TCP socket table out of the kernel's text files under
 * /proc. What can't be read gives 0 or an empty list and no error.
 */
#include "support/proc_stats.hpp"

#include "util/text.hpp"

#include <cstdlib>
#include <sstream>
#include <string>

namespace movanith::test {

double resident_mb(pid_t pid) {
    const auto status = util::read_file_bytes("/proc/" + std::to_string(pid) + "/status");
    const auto at = status ? status->find("VmRSS:") : std::string::npos;
    // Skips the six characters of "VmRSS:"; atof then passes over the blanks and stops at the
    // unit, so 20480 kB gives 20.0.
    return at == std::string::npos ? 0 : std::atof(status->c_str() + at + 6) / 1024.0; // kB
}

namespace {

// "0100007F:1F90": the address as the kernel prints s_addr, then the port.
bool read_endpoint(const std::string& text, std::uint32_t& address, std::uint16_t& port) {
    const auto colon = text.find(':');
    if (colon == std::string::npos) {
        return false;
    }
    // The hex text is the raw s_addr value, so the result compares directly with an s_addr and
    // needs no htonl. The port is printed in host order: "1F90" gives 8080.
    address = static_cast<std::uint32_t>(std::strtoul(text.substr(0, colon).c_str(), nullptr, 16));
    port = static_cast<std::uint16_t>(std::strtoul(text.c_str() + colon + 1, nullptr, 16));
    return true;
}

} // namespace

std::vector<TcpSocket> tcp_sockets() {
    std::vector<TcpSocket> sockets;
    // thread-self: a thread that entered another namespace sees that one's table.
    const auto table = util::read_file_bytes("/proc/thread-self/net/tcp");
    if (!table) {
        return sockets;
    }
    std::istringstream lines(*table);
    std::string line;
    std::getline(lines, line); // the column names
    while (std::getline(lines, line)) {
        // "sl local remote st tx_queue:rx_queue ..."
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        fields >> slot >> local >> remote >> state >> queues;
        TcpSocket socket;
        // A short line leaves queues empty, so no colon is found and the line is skipped.
        const auto colon = queues.find(':');
        if (!read_endpoint(local, socket.local_address, socket.local_port) ||
            !read_endpoint(remote, socket.remote_address, socket.remote_port) ||
            colon == std::string::npos) {
            continue;
        }
        socket.state = static_cast<unsigned>(std::strtoul(state.c_str(), nullptr, 16));
        // Both queue sizes are hexadecimal byte counts: "00000010:00000000" gives 16 to send and 0
        // to receive.
        socket.send_queue = std::strtoul(queues.substr(0, colon).c_str(), nullptr, 16);
        socket.receive_queue = std::strtoul(queues.c_str() + colon + 1, nullptr, 16);
        sockets.push_back(socket);
    }
    return sockets;
}

} // namespace movanith::test
