/*
 * Speaks HTTP over one blocking socket, with all reading done through one buffer. fill() appends
 * what the socket gives, take_line and take_bytes cut complete pieces off the front, and the reply
 * readers put those pieces together. Bytes beyond the current piece stay buffered for the next
 * call, so a head can be read first and its chunks afterwards. Time limits become deadlines when a
 * call starts, so many small reads share one limit. Once eof_ is set, fill() reads no more, but
 * buffered bytes can still be taken.
 */
#include "support/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace movanith::test {

namespace {

// Folds ASCII letters by hand, so the result does not depend on the locale; other bytes must match
// exactly.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
        char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] - 'A' + 'a') : b[i];
        if (x != y) {
            return false;
        }
    }
    return true;
}

std::string trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return std::string(text);
}

} // namespace

// The pointer leads into `headers`, so it holds only while the reply lives and its headers are not
// changed.
const std::string* HttpReply::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (iequals(key, name)) {
            return &value;
        }
    }
    return nullptr;
}

std::size_t HttpReply::header_count(std::string_view name) const {
    std::size_t count = 0;
    for (const auto& [key, value] : headers) {
        count += iequals(key, name) ? 1 : 0;
    }
    return count;
}

// fd_ is set only after connect succeeds, so any failure before that leaves it at -1 and
// connected() false.
RawConnection::RawConnection(std::uint16_t port, const std::string& host, int receive_buffer) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return;
    }
    // TCP settles its window scaling in the handshake, so the buffer size has to be set before
    // connect.
    if (receive_buffer > 0) {
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return;
    }
    // Without this, Nagle's algorithm could hold back and merge small sends, and a test that sends
    // a request in pieces would lose its timing.
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    fd_ = fd;
}

RawConnection::RawConnection(RawConnection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), buffer_(std::move(other.buffer_)), eof_(other.eof_) {}

RawConnection& RawConnection::operator=(RawConnection&& other) noexcept {
    if (this != &other) {
        // The descriptor held so far must be closed first, or it would leak when overwritten.
        close();
        fd_ = std::exchange(other.fd_, -1);
        buffer_ = std::move(other.buffer_);
        eof_ = other.eof_;
    }
    return *this;
}

RawConnection::~RawConnection() {
    close();
}

// Resetting fd_ makes a second call, such as the destructor's, do nothing. The buffer is kept.
void RawConnection::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

bool RawConnection::send(std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE could
        // end the whole test process. The kernel may take just part of the bytes, so the loop
        // sends the rest.
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Closes one direction: the server sees the end of input, while its reply can still be read.
void RawConnection::shutdown_write() {
    ::shutdown(fd_, SHUT_WR);
}

// Returns after one successful read, however short. False means time-out, end or error; eof_ tells
// an ended connection from a time-out.
bool RawConnection::fill(std::chrono::steady_clock::time_point deadline) {
    if (eof_ || fd_ < 0) {
        return false;
    }
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // With 0 ms left poll still looks once without waiting, so bytes that have already arrived
        // are taken.
        if (left.count() < 0) {
            return false;
        }
        pollfd p{fd_, POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return false;
        }
        char chunk[65536];
        ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A receive error such as a reset counts as the end too, which wait_closed relies on.
        if (n <= 0) {
            eof_ = true;
            return false;
        }
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }
}

std::optional<std::string>
RawConnection::take_line(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        // The buffer is searched before the socket is touched. "a\r\nb" gives "a" and leaves "b";
        // an unfinished line stays buffered when time runs out.
        auto end = buffer_.find("\r\n");
        if (end != std::string::npos) {
            std::string line = buffer_.substr(0, end);
            buffer_.erase(0, end + 2);
            return line;
        }
        if (!fill(deadline)) {
            return std::nullopt;
        }
    }
}

std::optional<std::string>
RawConnection::take_bytes(std::size_t count, std::chrono::steady_clock::time_point deadline) {
    // A count of 0 gives empty text at once, without reading.
    while (buffer_.size() < count) {
        if (!fill(deadline)) {
            return std::nullopt;
        }
    }
    std::string bytes = buffer_.substr(0, count);
    buffer_.erase(0, count);
    return bytes;
}

std::optional<HttpReply> RawConnection::read_head(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    HttpReply reply;
    auto status_line = take_line(deadline);
    // Blank lines ahead of the status line are skipped and do not appear in `head`.
    while (status_line && status_line->empty()) {
        status_line = take_line(deadline);
    }
    // The shortest line accepted has 12 characters, as in "HTTP/1.1 200", where the code stands at
    // positions 9 to 11.
    if (!status_line || status_line->size() < 12 || !status_line->starts_with("HTTP/1.")) {
        return std::nullopt;
    }
    reply.status = static_cast<unsigned>(std::stoi(status_line->substr(9, 3)));
    reply.head = *status_line + "\r\n";
    for (;;) {
        auto line = take_line(deadline);
        if (!line) {
            return std::nullopt;
        }
        reply.head += *line + "\r\n";
        if (line->empty()) {
            break;
        }
        auto colon = line->find(':');
        if (colon == std::string::npos) {
            return std::nullopt;
        }
        reply.headers.emplace_back(line->substr(0, colon), trim(line->substr(colon + 1)));
    }
    return reply;
}

std::optional<std::string> RawConnection::read_chunk(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    auto size_line = take_line(deadline);
    if (!size_line) {
        return std::nullopt;
    }
    std::size_t size = 0;
    try {
        // stoul stops at the first character that is not a hex digit, so "1a;x=y" gives 26 and the
        // extension is ignored. A line with no number throws and yields nothing.
        size = std::stoul(*size_line, nullptr, 16);
    } catch (...) {
        return std::nullopt;
    }
    auto data = take_bytes(size, deadline);
    if (!data) {
        return std::nullopt;
    }
    // The data must be followed directly by CRLF, which reads as an empty line; anything else
    // means the framing is broken.
    auto end = take_line(deadline);
    if (!end || !end->empty()) {
        return std::nullopt;
    }
    return data;
}

std::optional<HttpReply> RawConnection::read_reply(std::chrono::milliseconds timeout,
                                                   bool head_request) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    auto reply = read_head(timeout);
    if (!reply) {
        return std::nullopt;
    }
    // Such replies carry no body, so waiting for one would use up the time limit. After a 1xx
    // reply, a further call reads the final one.
    if (head_request || reply->status == 204 || reply->status == 304 || reply->status < 200) {
        return reply;
    }
    // Chunked coding is looked at first because HTTP gives it precedence over Content-Length.
    const std::string* encoding = reply->header("Transfer-Encoding");
    if (encoding != nullptr && iequals(*encoding, "chunked")) {
        for (;;) {
            // Each chunk gets just the time that remains, so a slow series of chunks cannot
            // stretch the total limit.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            auto chunk = read_chunk(left);
            if (!chunk) {
                return std::nullopt;
            }
            if (chunk->empty()) {
                take_line(deadline);
                return reply;
            }
            reply->body += *chunk;
        }
    }
    if (const std::string* length = reply->header("Content-Length")) {
        auto body = take_bytes(std::stoul(*length), deadline);
        if (!body) {
            return std::nullopt;
        }
        reply->body = std::move(*body);
        return reply;
    }
    // With neither header the body runs until the server closes. A time-out ends the loop as well,
    // and the bytes received so far become the body.
    while (fill(deadline)) {
    }
    reply->body = std::move(buffer_);
    // A moved-from string has an unspecified value, so it is cleared before the next use.
    buffer_.clear();
    return reply;
}

// Does not return early once bytes arrive: on a connection that stays open this takes the whole
// timeout.
std::string RawConnection::read_raw(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (fill(deadline)) {
    }
    std::string bytes = std::move(buffer_);
    buffer_.clear();
    return bytes;
}

bool RawConnection::wait_closed(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // Dropping the bytes each round keeps memory small however much the server sends.
    while (fill(deadline)) {
        buffer_.clear();
    }
    return eof_;
}

std::optional<HttpReply> http_exchange(std::uint16_t port, std::string_view request,
                                       std::chrono::milliseconds timeout) {
    RawConnection connection(port);
    if (!connection.connected() || !connection.send(request)) {
        return std::nullopt;
    }
    // A reply to HEAD may state a Content-Length with no body after it, so read_reply has to be
    // told.
    bool head = request.starts_with("HEAD ");
    return connection.read_reply(timeout, head);
}

std::string get_request(std::string_view target, const std::vector<std::string>& headers,
                        std::string_view method) {
    std::string request;
    request.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    // Header lines are given without their CRLF, which is added here; the blank line after them
    // ends the head.
    for (const auto& line : headers) {
        request.append(line).append("\r\n");
    }
    request.append("\r\n");
    return request;
}

} // namespace movanith::test
