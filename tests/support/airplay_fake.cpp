/*
 * Plays an AirPlay receiver on a thread of its own: it accepts a connection, parses each request,
 * records it and then acts out the current scenario. Connections are served one after another, so
 * a held one keeps the next waiting. The test's thread and the server's share the scenario, the
 * recorded requests and the observer under one mutex. A pipe wakes the server thread out of its
 * waits when the fake is destroyed.
 */
#include "support/airplay_fake.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>

namespace movanith::test {

namespace {

constexpr std::size_t max_head = 64 * 1024;

// send may take only part of the bytes, so the rest is offered again until nothing is left.
// MSG_NOSIGNAL turns a client that has gone away into a false return; without it SIGPIPE would end
// the test program.
bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::string reason_of(unsigned status) {
    switch (status) {
    case 200:
        return "OK";
    case 204:
        return "No Content";
    case 302:
        return "Found";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 453:
        return "Not Enough Bandwidth";
    case 500:
        return "Internal Server Error";
    default:
        return "Status";
    }
}

// Builds the whole reply as one string. The body's length is told either by chunks or by
// Content-Length; a 204 has no body and so gets no length.
std::string answer_text(const AirPlayScenario& scenario) {
    std::string text =
        "HTTP/1.1 " + std::to_string(scenario.status) + " " + reason_of(scenario.status) + "\r\n";
    if (scenario.status == 302) {
        text += "Location: http://127.0.0.1:9/elsewhere\r\n";
    }
    if (!scenario.body.empty()) {
        text += "Content-Type: text/x-apple-plist+xml\r\n";
    }
    if (scenario.chunked) {
        text += "Transfer-Encoding: chunked\r\n\r\n";
        // Two chunks, so that the reader must join them.
        const std::size_t half = scenario.body.size() / 2;
        char size[32];
        for (std::string_view part : {std::string_view(scenario.body).substr(0, half),
                                      std::string_view(scenario.body).substr(half)}) {
            // A chunk of size zero would end the body early, so an empty half is left out. "hello"
            // becomes a chunk of 2 and one of 3; a body of one byte has an empty first half and
            // goes out as a single chunk.
            if (part.empty()) {
                continue;
            }
            std::snprintf(size, sizeof size, "%zx\r\n", part.size());
            text += size;
            text.append(part).append("\r\n");
        }
        text += "0\r\n\r\n";
        return text;
    }
    if (scenario.status != 204) {
        text += "Content-Length: " + std::to_string(scenario.body.size()) + "\r\n";
    }
    text += "\r\n" + scenario.body;
    return text;
}

} // namespace

AirPlayFake::AirPlayFake(AirPlayScenario scenario, const std::string& host, std::uint16_t port)
    : scenario_(std::move(scenario)) {
    // A failure here or below leaves listen_fd_ at -1 and no thread running, which listening()
    // reports as false.
    if (::pipe2(wake_, O_CLOEXEC) != 0) {
        return;
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    socklen_t size = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        ::close(fd);
        return;
    }
    listen_fd_ = fd;
    // getsockname has filled in the address really bound, so with port 0 this is the port the
    // system chose. The thread starts last, once the descriptors it uses are set.
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
}

AirPlayFake::~AirPlayFake() {
    // The flag is set before the byte is written, so the thread sees it once woken. The byte is
    // not read back: the pipe stays readable and each later wait ends at once too. The join comes
    // before the closes because the thread polls these descriptors.
    stopping_ = true;
    if (wake_[1] >= 0) {
        (void)::write(wake_[1], "x", 1);
    }
    if (thread_.joinable()) {
        thread_.join();
    }
    for (int fd : {listen_fd_, wake_[0], wake_[1]}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

void AirPlayFake::set_scenario(AirPlayScenario scenario) {
    std::lock_guard lock(mutex_);
    scenario_ = std::move(scenario);
}

std::vector<AirPlayRequest> AirPlayFake::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void AirPlayFake::on_request(std::function<void(const AirPlayRequest&)> observer) {
    std::lock_guard lock(mutex_);
    observer_ = std::move(observer);
}

// True when `fd` has something to read; false on the stop signal or the limit.
bool AirPlayFake::wait_readable(int fd, std::optional<std::chrono::milliseconds> limit) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // Without a limit the timeout is -1, which makes poll wait for as long as it takes.
    const int timeout = limit ? static_cast<int>(limit->count()) : -1;
    for (;;) {
        const int n = ::poll(fds, 2, timeout);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // The stop signal wins even when `fd` is ready as well. Any event on `fd` counts, so a
        // hang-up or error also returns true and shows itself in the caller's next call.
        return n > 0 && (fds[1].revents & POLLIN) == 0 && fds[0].revents != 0;
    }
}

void AirPlayFake::serve() {
    while (wait_readable(listen_fd_, std::nullopt)) {
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        serve_connection(fd);
        ::close(fd);
    }
}

// Handles requests until the client closes or a scenario ends the connection; only Answer goes
// round for another request. Bytes read past one request stay in the buffer and begin the next.
// The caller closes `fd`.
void AirPlayFake::serve_connection(int fd) {
    std::string buffer;
    char chunk[4096];
    auto fill = [&]() {
        if (!wait_readable(fd, std::nullopt)) {
            return false;
        }
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
            return false;
        }
        buffer.append(chunk, static_cast<std::size_t>(n));
        return true;
    };
    for (;;) {
        std::size_t head_end;
        while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
            if (buffer.size() > max_head || !fill()) {
                return;
            }
        }
        AirPlayRequest request;
        std::string_view head(buffer.data(), head_end);
        std::size_t line_end = head.find("\r\n");
        std::string_view line = head.substr(0, line_end);
        const std::size_t first = line.find(' ');
        const std::size_t second = line.find(' ', first + 1);
        request.method = std::string(line.substr(0, first));
        // For "POST /play HTTP/1.1" the spaces are at 4 and 10, so the target is the 5 characters
        // from position 5.
        request.target = std::string(line.substr(first + 1, second - first - 1));
        std::size_t content_length = 0;
        // line_end moves on before the field is looked at, so skipping a line without a colon
        // still makes progress. The last field has no line break after it within the head, which
        // gives npos and ends the loop.
        while (line_end != std::string_view::npos) {
            const std::size_t start = line_end + 2;
            line_end = head.find("\r\n", start);
            std::string_view field =
                head.substr(start, line_end == std::string_view::npos ? std::string_view::npos
                                                                      : line_end - start);
            const std::size_t colon = field.find(':');
            if (colon == std::string_view::npos) {
                continue;
            }
            std::string name(field.substr(0, colon));
            std::string_view value = field.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') {
                value.remove_prefix(1);
            }
            if (strcasecmp(name.c_str(), "Content-Length") == 0) {
                content_length = std::stoul(std::string(value));
            }
            request.headers.emplace_back(std::move(name), std::string(value));
        }
        buffer.erase(0, head_end + 4);
        while (buffer.size() < content_length) {
            if (!fill()) {
                return;
            }
        }
        request.body = buffer.substr(0, content_length);
        buffer.erase(0, content_length);

        AirPlayScenario scenario;
        std::function<void(const AirPlayRequest&)> observer;
        {
            // The scenario and observer are copied under the lock and used after it is released,
            // so the observer may itself call requests() or set_scenario(). A scenario set there
            // applies from the next request on.
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
            scenario = scenario_;
            observer = observer_;
        }
        if (observer) {
            observer(request);
        }
        switch (scenario.kind) {
        case AirPlayScenario::Kind::Answer:
            if (!send_all(fd, answer_text(scenario))) {
                return;
            }
            break;
        case AirPlayScenario::Kind::Close:
            return;
        case AirPlayScenario::Kind::Raw:
            send_all(fd, scenario.raw);
            return;
        case AirPlayScenario::Kind::Silent:
            // Until the client closes (or the fake stops).
            while (fill()) {
            }
            return;
        case AirPlayScenario::Kind::Trickle: {
            // The head goes out at once and promises 4096 bytes; at four a second the body would
            // need 1024 seconds.
            std::string text = answer_text(AirPlayScenario::answer(200, std::string(4096, ' ')));
            const std::size_t head_size = text.find("\r\n\r\n") + 4;
            if (!send_all(fd, std::string_view(text).substr(0, head_size))) {
                return;
            }
            // One byte per quarter second: the client's own limit ends the exchange.
            for (std::size_t i = head_size; i < text.size(); ++i) {
                // The wait doubles as the pause between bytes: false means the quarter second
                // passed, true that the client closed or sent something. A stop also gives false,
                // so the flag is checked separately.
                if (stopping_ || wait_readable(fd, std::chrono::milliseconds(250)) ||
                    !send_all(fd, std::string_view(text).substr(i, 1))) {
                    return;
                }
            }
            return;
        }
        }
    }
}

} // namespace movanith::test
