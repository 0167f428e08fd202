/*
 * Accepts connections on one thread and runs the script for each on a worker thread of its own.
 * read_request cuts whole requests out of the byte stream and files a copy with the server, which
 * it finds through a thread-local pointer. One mutex guards the lists, the finished count and the
 * stop flag, and a condition variable tells waiters of changes. Shutdown wakes the blocked socket
 * calls first, then joins the acceptor and last the workers.
 */
#include "support/scripted_server.hpp"

#include "util/numbers.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace movanith::test {
namespace {

// Set by each worker for its own thread; on other threads it stays null and read_request records
// nothing.
thread_local ScriptedServer* current_server = nullptr;

std::optional<std::size_t> content_length(std::string_view head) {
    std::size_t at = 0;
    // Starting at the first line break skips the request line. The caller passes the head with its
    // last CR LF, so the last header line has an end to find too.
    while ((at = head.find("\r\n", at)) != std::string_view::npos) {
        at += 2;
        const std::string_view line = head.substr(at, head.find("\r\n", at) - at);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            continue;
        }
        std::string name(line.substr(0, colon));
        for (char& c : name) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        if (name == "content-length") {
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') {
                value.remove_prefix(1);
            }
            const auto parsed = util::parse_u64(value);
            if (parsed) {
                return static_cast<std::size_t>(*parsed);
            }
        }
    }
    return std::nullopt;
}

} // namespace

std::optional<std::string> ScriptedConnection::read_request() {
    char chunk[4096];
    std::size_t head_end = std::string::npos;
    for (;;) {
        if (head_end == std::string::npos) {
            head_end = buffer_.find("\r\n\r\n");
        }
        if (head_end != std::string::npos) {
            // For "GET / HTTP/1.1" followed by "Content-Length: 5" alone, head_end is 33 and the
            // total 33 + 4 + 5 = 42 bytes.
            const std::size_t total =
                head_end + 4 +
                content_length(std::string_view(buffer_).substr(0, head_end + 2)).value_or(0);
            if (buffer_.size() >= total) {
                std::string request = buffer_.substr(0, total);
                // Bytes past this request stay in the buffer for the next call, since one recv may
                // bring several requests.
                buffer_.erase(0, total);
                if (current_server != nullptr) {
                    std::lock_guard lock(current_server->mutex_);
                    current_server->requests_.push_back(request);
                    current_server->changed_.notify_all();
                }
                return request;
            }
        }
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) {
            return std::nullopt;
        }
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }
}

bool ScriptedConnection::send(std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a closed peer into a false result instead of a SIGPIPE that would end
        // the test process.
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void ScriptedConnection::wait_closed() {
    char chunk[4096];
    while (::recv(fd_, chunk, sizeof chunk, 0) > 0) {
    }
}

ScriptedServer::ScriptedServer(Script script, const std::string& address)
    : script_(std::move(script)), address_(address) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    ::inet_pton(AF_INET, address.c_str(), &bound.sin_addr);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&bound), sizeof bound);
    ::listen(listener_, 64);
    socklen_t length = sizeof bound;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&bound), &length);
    // The port was bound as 0, so the kernel chose one and getsockname reported it.
    port_ = ntohs(bound.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

ScriptedServer::~ScriptedServer() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // Wakes the scripts that still wait on a peer.
        for (int fd : open_fds_) {
            ::shutdown(fd, SHUT_RDWR);
        }
    }
    ::shutdown(listener_, SHUT_RDWR);
    // With the acceptor gone no worker can be added, so the list is walked without the lock, which
    // ending workers still have to take.
    acceptor_.join();
    for (auto& worker : workers_) {
        worker.join();
    }
    ::close(listener_);
}

void ScriptedServer::accept_loop() {
    for (;;) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            return;
        }
        std::lock_guard lock(mutex_);
        // A connection accepted after the destructor went through open_fds_ would have nobody to
        // wake its script, so none is started.
        if (stopping_) {
            ::close(fd);
            return;
        }
        open_fds_.push_back(fd);
        workers_.emplace_back([this, fd] {
            current_server = this;
            ScriptedConnection connection(fd);
            script_(connection);
            std::lock_guard done(mutex_);
            // Leaves the list under the same lock as the close, so the destructor cannot shut down
            // a reused descriptor number.
            std::erase(open_fds_, fd);
            ::close(fd);
            ++finished_;
            changed_.notify_all();
        });
    }
}

std::string ScriptedServer::url(std::string_view path) const {
    return "http://" + address_ + ":" + util::format_uint(port_) + std::string(path);
}

std::vector<std::string> ScriptedServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

bool ScriptedServer::wait_finished(std::size_t count, std::chrono::seconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return finished_ >= count; });
}

} // namespace movanith::test
