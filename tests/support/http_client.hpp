#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// A deliberately plain HTTP/1.1 client on blocking sockets, for tests that must see the bytes a
// server sends (framing, header order, chunking) and misbehave on purpose (slow, half-closed,
// oversized). It parses just enough to split replies.
namespace movanith::test {

struct HttpReply {
    unsigned status = 0;
    std::string head; // the status line and header fields as received, with the final CRLF CRLF
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body; // de-chunked

    // The first value of a header (name compared without letter case), or null.
    const std::string* header(std::string_view name) const;
    std::size_t header_count(std::string_view name) const;
};

class RawConnection {
public:
    // Connects to host:port (IPv4); check connected() afterwards. A receive buffer size other
    // than 0 is set before connecting (a small one makes a client that falls behind quickly).
    RawConnection(std::uint16_t port, const std::string& host = "127.0.0.1",
                  int receive_buffer = 0);
    RawConnection(RawConnection&& other) noexcept;
    RawConnection& operator=(RawConnection&& other) noexcept;
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;
    ~RawConnection();

    bool connected() const { return fd_ >= 0; }
    int native_handle() const { return fd_; }
    bool send(std::string_view bytes);
    void shutdown_write();
    void close();

    // One whole reply (Content-Length, chunked or until close); nothing on time-out or when the
    // connection ends before a reply. `head_request` reads no body whatever the headers say.
    // The default limits are what a loaded machine may need: a test that expects silence
    // gives its own short one.
    std::optional<HttpReply>
    read_reply(std::chrono::milliseconds timeout = std::chrono::seconds(30),
               bool head_request = false);
    // Only the status line and headers; the body is then read with read_chunk / read_raw.
    std::optional<HttpReply>
    read_head(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // The next chunk of a chunked body (empty text for the last chunk); nothing on time-out/close.
    std::optional<std::string>
    read_chunk(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Whatever bytes arrive within the time (buffered ones first).
    std::string read_raw(std::chrono::milliseconds timeout);
    // True when the server closed (EOF or reset) within the time; buffered bytes are skipped.
    bool wait_closed(std::chrono::milliseconds timeout);

private:
    bool fill(std::chrono::steady_clock::time_point deadline); // reads more into buffer_
    std::optional<std::string> take_line(std::chrono::steady_clock::time_point deadline);
    std::optional<std::string> take_bytes(std::size_t count,
                                          std::chrono::steady_clock::time_point deadline);

    int fd_ = -1;
    std::string buffer_;
    bool eof_ = false;
};

// Sends one request on a new connection and reads its reply.
std::optional<HttpReply>
http_exchange(std::uint16_t port, std::string_view request,
              std::chrono::milliseconds timeout = std::chrono::seconds(30));

// "GET <target> HTTP/1.1" with Host 127.0.0.1 and the given extra header lines ("Name: value").
std::string get_request(std::string_view target, const std::vector<std::string>& headers = {},
                        std::string_view method = "GET");

} // namespace movanith::test
