/*
 * Listens for SSDP searches on a thread of its own, which waits on the UDP socket and on an
 * eventfd that ends it. Each datagram is stored with its sender's address and then handed to the
 * answer callback. The socket is opened inside the namespace and stays there, so the thread itself
 * need not enter it. The destructor signals the eventfd, joins the thread and only then closes
 * both descriptors.
 */
#include "support/ssdp_responder.hpp"

#include "support/netns.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace movanith::test {

SsdpResponder::SsdpResponder(const std::string& netns, const std::string& interface_address,
                             Answer on_search)
    : on_search_(std::move(on_search)) {
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    EXPECT_TRUE(in_netns(netns, [&] {
        socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        // Has to be set before bind to let another socket hold the same port.
        EXPECT_EQ(::setsockopt(socket_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
        sockaddr_in bound{};
        bound.sin_family = AF_INET;
        bound.sin_port = htons(1900);
        EXPECT_EQ(::bind(socket_, reinterpret_cast<sockaddr*>(&bound), sizeof bound), 0);
        // The socket is bound to any address; this membership is what brings the group's datagrams
        // in from the chosen interface.
        ip_mreq group{};
        ::inet_pton(AF_INET, "239.255.255.250", &group.imr_multiaddr);
        ::inet_pton(AF_INET, interface_address.c_str(), &group.imr_interface);
        EXPECT_EQ(::setsockopt(socket_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group), 0);
    }));
    thread_ = std::thread([this] { serve(); });
}

SsdpResponder::~SsdpResponder() {
    const std::uint64_t one = 1;
    // An eventfd takes writes of 8 bytes, and a count above zero makes it readable, which wakes
    // the poll.
    EXPECT_EQ(::write(stop_, &one, sizeof one), 8);
    thread_.join();
    ::close(socket_);
    ::close(stop_);
}

std::vector<SsdpResponder::Datagram> SsdpResponder::received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

void SsdpResponder::send(int socket, const sockaddr_in& to, const std::string& bytes) {
    ::sendto(socket, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to),
             sizeof to);
}

void SsdpResponder::serve() {
    std::string buffer(65536, '\0');
    for (;;) {
        pollfd watched[2] = {{socket_, POLLIN, 0}, {stop_, POLLIN, 0}};
        // The stop signal goes first: datagrams still queued at that moment are not read.
        if (::poll(watched, 2, -1) < 0 || (watched[1].revents & POLLIN)) {
            return;
        }
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t n = ::recvfrom(socket_, buffer.data(), buffer.size(), 0,
                                     reinterpret_cast<sockaddr*>(&from), &length);
        if (n < 0) {
            continue;
        }
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
        {
            // The lock ends with this block, so the callback may call received() without a
            // deadlock.
            std::lock_guard lock(mutex_);
            received_.push_back({buffer.substr(0, static_cast<std::size_t>(n)), text});
        }
        on_search_(socket_, from);
    }
}

std::string ssdp_answer_with(const std::string& location) {
    return "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1800\r\nEXT:\r\nLOCATION: " + location +
           "\r\nST: urn:schemas-upnp-org:device:MediaRenderer:1\r\nUSN: uuid:x\r\n\r\n";
}

} // namespace movanith::test
