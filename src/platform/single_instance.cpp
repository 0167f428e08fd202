/*
 * Lets one process per directory act as the first instance and hands it the arguments and working
 * directory of later launches. claim_instance decides by a file lock who is first. The holder can
 * start a LaunchListener on the socket beside the lock; the others use send_launch, which writes
 * one frame (a four-byte length, then a JSON body) and waits for a one-byte acknowledgement. A
 * single thread polls the listening socket, its connections and a wake pipe. The lock must be held
 * before start, which removes whatever is at the socket path.
 */
#include "platform/single_instance.hpp"

#include "platform/paths.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <list>
#include <optional>
#include <thread>

namespace movanith::platform {

namespace {

using Clock = std::chrono::steady_clock;

constexpr char ack_byte = 0x06;
constexpr std::size_t length_bytes = 4;
// Connections read at once; more wait in the listen queue.
constexpr std::size_t max_connections = 32;
constexpr std::chrono::milliseconds connect_retry{50};

// The path must fit with its terminating zero, so one of exactly sizeof sun_path bytes is refused
// too: with Linux's 108 bytes the longest accepted is 107.
util::Result<sockaddr_un> socket_address(const std::filesystem::path& socket) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& text = socket.native();
    if (text.size() >= sizeof address.sun_path) {
        return util::fail(text + ": the socket path is too long");
    }
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

// All or nothing: the object must have exactly these two keys, and one argument that is not a
// string rejects the whole launch. The connection is then closed without an acknowledgement.
std::optional<SecondLaunch> read_launch(std::string_view body) {
    auto json = util::parse_json_strict(body);
    if (!json || !json->is_object() || json->size() != 2 || !json->contains("args") ||
        !json->contains("cwd")) {
        return std::nullopt;
    }
    const util::Json& args = (*json)["args"];
    const util::Json& cwd = (*json)["cwd"];
    if (!args.is_array() || !cwd.is_string()) {
        return std::nullopt;
    }
    SecondLaunch launch;
    for (const auto& arg : args) {
        if (!arg.is_string()) {
            return std::nullopt;
        }
        launch.args.push_back(arg.get<std::string>());
    }
    launch.cwd = cwd.get<std::string>();
    return launch;
}

// The deadline is set once, on acceptance, and arriving bytes do not extend it, so a slow sender
// cannot keep its slot.
struct Connection {
    UniqueFd fd;
    Clock::time_point deadline;
    std::string buffer;
    std::optional<std::size_t> length; // of the body, once the prefix is in
};

enum class Progress { More, Done, Drop };

// Reads what is there; Done once the whole frame is in `buffer` (without its prefix).
Progress read_some(Connection& c) {
    char chunk[65536];
    while (true) {
        // Asks for no more than the current part needs, so the buffer stops at exactly 4 bytes and
        // the equality tests below are met. For a 300-byte body the first request is 4 bytes, the
        // next 4 + 300 - 4 = 300.
        const std::size_t wanted =
            c.length ? length_bytes + *c.length - c.buffer.size() : length_bytes - c.buffer.size();
        const ssize_t n = ::read(c.fd.get(), chunk, std::min(wanted, sizeof chunk));
        if (n < 0) {
            return errno == EAGAIN || errno == EINTR ? Progress::More : Progress::Drop;
        }
        if (n == 0) {
            return Progress::Drop; // truncated
        }
        c.buffer.append(chunk, static_cast<std::size_t>(n));
        if (!c.length && c.buffer.size() == length_bytes) {
            const auto* p = reinterpret_cast<const unsigned char*>(c.buffer.data());
            const std::size_t length = (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) |
                                       (std::size_t{p[2]} << 8) | std::size_t{p[3]};
            if (length > max_launch_frame) {
                return Progress::Drop;
            }
            c.length = length;
        }
        // Tested in the same pass as the prefix: a length of 0 is complete at once, whereas
        // another turn would ask read for 0 bytes and take the returned 0 for a closed connection.
        if (c.length && c.buffer.size() == length_bytes + *c.length) {
            c.buffer.erase(0, length_bytes);
            return Progress::Done;
        }
    }
}

// The kernel records the peer's user id at connect time, so it does not depend on anything the
// sender writes. A failed query counts as a stranger.
bool peer_is_us(int fd) {
    ucred peer{};
    socklen_t size = sizeof peer;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::geteuid();
}

} // namespace

util::Result<std::filesystem::path> instance_dir() {
    std::filesystem::path base;
    if (auto runtime = runtime_dir()) {
        base = *runtime;
    } else {
        base = user_temp_dir();
        if (auto made = make_private_dir(base); !made) {
            return std::unexpected(made.error());
        }
    }
    const std::filesystem::path dir = base / "movanith";
    if (auto made = make_private_dir(dir); !made) {
        return std::unexpected(made.error());
    }
    return dir;
}

util::Result<InstanceClaim> claim_instance(const std::filesystem::path& dir) {
    const std::filesystem::path path = dir / "instance.lock";
    auto open_lock = [&] {
        return ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    };
    int raw = open_lock();
    if (raw < 0 && errno == ELOOP) {
        // Our private folder: a link here is nobody's lock.
        ::unlink(path.c_str());
        raw = open_lock();
    }
    if (raw < 0) {
        return util::fail_errno(path.string(), errno);
    }
    InstanceClaim claim;
    claim.lock = UniqueFd(raw);
    claim.socket = dir / "instance.sock";
    struct stat info {};
    if (::fstat(raw, &info) != 0 || !S_ISREG(info.st_mode)) {
        return util::fail(path.string() + " is not a regular file");
    }
    // The lock lasts until claim.lock is closed, which the end of the process also does, so a
    // crash leaves the file but no stale lock. EWOULDBLOCK means another instance holds it: a
    // normal result, returned without a descriptor.
    if (::flock(raw, LOCK_EX | LOCK_NB) == 0) {
        claim.first = true;
    } else if (errno == EWOULDBLOCK) {
        claim.lock.reset();
    } else {
        return util::fail_errno("lock " + path.string(), errno);
    }
    return claim;
}

util::Result<std::string> launch_frame(const SecondLaunch& launch) {
    util::Json args = util::Json::array();
    for (const auto& arg : launch.args) {
        args.push_back(util::lossy_utf8(arg));
    }
    const std::string body = util::json_text(
        util::Json{{"args", std::move(args)}, {"cwd", util::lossy_utf8(launch.cwd)}});
    if (body.size() > max_launch_frame) {
        return util::fail("the launch arguments are larger than 1 MiB");
    }
    std::string frame(length_bytes, '\0');
    for (std::size_t i = 0; i < length_bytes; ++i) {
        // Most significant byte first, as read_some decodes it: a 300-byte body (0x12C) gives 0,
        // 0, 1, 44.
        frame[i] = static_cast<char>((body.size() >> (8 * (length_bytes - 1 - i))) & 0xFF);
    }
    return frame + body;
}

util::Status send_launch(const std::filesystem::path& socket, const SecondLaunch& launch) {
    auto frame = launch_frame(launch);
    if (!frame) {
        return std::unexpected(frame.error());
    }
    auto address = socket_address(socket);
    if (!address) {
        return std::unexpected(address.error());
    }
    const auto deadline = Clock::now() + launch_send_limit;
    UniqueFd fd;
    while (true) {
        fd = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!fd.valid()) {
            return util::fail_errno("socket", errno);
        }
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) ==
            0) {
            break;
        }
        // Saved at once, because later calls may overwrite errno before it is reported.
        const int error = errno;
        // The first launch holds the lock but may not listen yet.
        if (Clock::now() + connect_retry >= deadline) {
            return util::fail_errno(socket.string(), error);
        }
        std::this_thread::sleep_for(connect_retry);
    }
    // Bounds each blocking send and read separately, so a first instance that stops responding
    // cannot hang this launch. A read that runs out of time fails with EAGAIN.
    const timeval limit{static_cast<time_t>(launch_send_limit.count()), 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string_view rest = *frame;
    while (!rest.empty()) {
        const ssize_t n = ::send(fd.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return util::fail_errno("send to " + socket.string(), errno);
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    char answer = 0;
    ssize_t n;
    do {
        n = ::read(fd.get(), &answer, 1);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return util::fail("no answer within 5 s");
    }
    if (n < 0) {
        return util::fail_errno("read from " + socket.string(), errno);
    }
    // A read of 0 means the listener closed without acknowledging, as it does for a malformed
    // frame, an expired deadline or a shutdown.
    if (n == 0 || answer != ack_byte) {
        return util::fail("the launch was not taken");
    }
    return {};
}

struct LaunchListener::State {
    UniqueFd listener;
    UniqueFd wake_read;
    UniqueFd wake_write;
    Deliver deliver;
    std::thread thread;

    void run();
};

// Each turn builds the poll set anew: slot 0 is the wake pipe, slot 1 the listener, slot i + 2 the
// connection order[i]. Erasing from a list leaves the iterators to its other entries valid, so
// order can be used throughout the turn.
void LaunchListener::State::run() {
    std::list<Connection> connections;
    std::vector<pollfd> polled;
    std::vector<std::list<Connection>::iterator> order;
    while (true) {
        int timeout = -1;
        const auto now = Clock::now();
        for (const auto& c : connections) {
            // Rounded up: with 0.4 ms left, a truncated 0 would make poll return at once, over and
            // over, until the deadline passed. Without connections the timeout stays -1 and poll
            // waits indefinitely.
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(c.deadline - now).count();
            const int ms = left < 0 ? 0 : static_cast<int>(left);
            timeout = timeout < 0 ? ms : std::min(timeout, ms);
        }
        polled.clear();
        order.clear();
        polled.push_back({wake_read.get(), POLLIN, 0});
        const bool accepting = connections.size() < max_connections;
        // poll ignores a negative descriptor, so clients waiting while all 32 slots are taken do
        // not keep waking the thread.
        polled.push_back({accepting ? listener.get() : -1, POLLIN, 0});
        for (auto it = connections.begin(); it != connections.end(); ++it) {
            polled.push_back({it->fd.get(), POLLIN, 0});
            order.push_back(it);
        }
        if (::poll(polled.data(), polled.size(), timeout) < 0 && errno != EINTR) {
            return;
        }
        if (polled[0].revents != 0) {
            return;
        }
        for (std::size_t i = 0; i < order.size(); ++i) {
            if (polled[i + 2].revents == 0) {
                continue;
            }
            Connection& c = *order[i];
            const Progress progress = read_some(c);
            if (progress == Progress::More) {
                continue;
            }
            if (progress == Progress::Done) {
                auto launch = read_launch(c.buffer);
                // The acknowledgement goes out before deliver: it says the launch was read and
                // parsed, not acted on. If it cannot be sent, the launch is dropped. deliver runs
                // on this thread, so no other connection is served until it returns.
                if (launch && ::send(c.fd.get(), &ack_byte, 1, MSG_NOSIGNAL) == 1) {
                    deliver(std::move(*launch));
                }
            }
            connections.erase(order[i]);
        }
        const auto after = Clock::now();
        std::erase_if(connections, [&](const Connection& c) { return c.deadline <= after; });
        if (accepting && (polled[1].revents & POLLIN) != 0) {
            while (connections.size() < max_connections) {
                const int raw =
                    ::accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (raw < 0) {
                    break;
                }
                UniqueFd client(raw);
                if (!peer_is_us(raw)) {
                    continue; // closed unread
                }
                connections.push_back({std::move(client), after + launch_read_limit, {}, {}});
            }
        }
    }
}

LaunchListener::LaunchListener(std::unique_ptr<State> state) : state_(std::move(state)) {}

// The byte makes the wake pipe readable, which ends run. The join must come before State is freed,
// as the thread uses it through a plain pointer. Do not destroy the listener from within deliver:
// the thread would be joining itself.
LaunchListener::~LaunchListener() {
    const char stop = 1;
    (void)!::write(state_->wake_write.get(), &stop, 1);
    state_->thread.join();
}

util::Result<std::unique_ptr<LaunchListener>>
LaunchListener::start(const std::filesystem::path& socket, Deliver deliver) {
    auto address = socket_address(socket);
    if (!address) {
        return std::unexpected(address.error());
    }
    auto state = std::make_unique<State>();
    state->deliver = std::move(deliver);
    state->listener = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!state->listener.valid()) {
        return util::fail_errno("socket", errno);
    }
    // Only the lock holder gets here: a socket left at the path is a dead instance's.
    if (::unlink(socket.c_str()) != 0 && errno != ENOENT) {
        return util::fail_errno("remove " + socket.string(), errno);
    }
    if (::bind(state->listener.get(), reinterpret_cast<const sockaddr*>(&*address),
               sizeof *address) != 0) {
        return util::fail_errno("bind " + socket.string(), errno);
    }
    if (::listen(state->listener.get(), 64) != 0) {
        return util::fail_errno("listen on " + socket.string(), errno);
    }
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        return util::fail_errno("pipe", errno);
    }
    state->wake_read = UniqueFd(wake[0]);
    state->wake_write = UniqueFd(wake[1]);
    // The thread starts last, so the failures above return with no thread to join. Moving the
    // unique_ptr leaves State at the same heap address, so this pointer stays good.
    State* running = state.get();
    state->thread = std::thread([running] { running->run(); });
    return std::unique_ptr<LaunchListener>(new LaunchListener(std::move(state)));
}

} // namespace movanith::platform
