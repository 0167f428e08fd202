#pragma once

#include <netinet/in.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace movanith::test {

// A UDP listener on 239.255.255.250:1900 in a namespace, joined on `interface_address` and
// sharing the port (a renderer there may hold it too): it records what arrives and answers each
// datagram through `on_search`.
class SsdpResponder {
public:
    using Answer = std::function<void(int socket, const sockaddr_in& to)>;

    SsdpResponder(const std::string& netns, const std::string& interface_address, Answer on_search);
    ~SsdpResponder();
    SsdpResponder(const SsdpResponder&) = delete;
    SsdpResponder& operator=(const SsdpResponder&) = delete;

    struct Datagram {
        std::string bytes;
        std::string from;
    };
    std::vector<Datagram> received() const;

    static void send(int socket, const sockaddr_in& to, const std::string& bytes);

private:
    void serve();

    Answer on_search_;
    int socket_ = -1;
    int stop_ = -1;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<Datagram> received_;
};

// A 200 answer to a media renderer search naming `location`.
std::string ssdp_answer_with(const std::string& location);

} // namespace movanith::test
