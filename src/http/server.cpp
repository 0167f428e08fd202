#include "http/server.hpp"

#include "http/connection.hpp"
#include "http/listen.hpp"
#include "http/read_request.hpp"
#include "http/write_reply.hpp"
#include "platform/process.hpp"
#include "util/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace movanith::http {

namespace beast = boost::beast;
using namespace detail;
using boost::system::error_code;

namespace {

asio::awaitable<void> refuse_connection(tcp::socket socket) {
    co_await refuse(socket, "503 Service Unavailable");
}

// Connections enough that, once most of them are gone, the memory they held is handed back.
constexpr std::size_t crowd = 512;

// The most of a reply nobody vouched for that waits in the kernel unsent: a client that does not
// read then pins its receive window and this, where autotuning lets a send queue grow to
// megabytes.
constexpr int unvouched_unsent_bytes = 64 * 1024;

void limit_send_queue(ConnectionControl& control, tcp::socket& socket, bool limited) {
    if (control.send_queue_limited == limited) {
        return;
    }
    control.send_queue_limited = limited;
    const int value = limited ? unvouched_unsent_bytes : 0; // 0: the system's default
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &value, sizeof value);
}

std::size_t descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return 1u << 20;
    }
    return static_cast<std::size_t>(limit.rlim_cur);
}

// One request answered: the reply and how it goes out.
struct Exchange {
    Response response;
    ReplyFraming framing;
    bool close_after = false; // part of the request's body is still on the wire
    bool vouched = false;     // Request::vouched
};

asio::awaitable<Response> call_handler(const Handler& handler, Request& request) {
    try {
        co_return co_await handler(request);
    } catch (...) {
        util::log_exception("http handler", std::current_exception());
    }
    co_return text_response(500, "internal error");
}

} // namespace

struct Server::Core : std::enable_shared_from_this<Server::Core> {
    Core(asio::any_io_executor executor, Handler handler, ServerOptions options)
        : executor(executor), strand(asio::make_strand(executor)), accept_ended(strand),
          drained(strand), handler(std::move(handler)), options(options),
          cap(options.max_connections != 0 ? options.max_connections
                                           : connection_cap_for_descriptors(descriptor_limit())) {
        heads.limit = options.head_bytes_budget;
    }
    ~Core();

    void request_stop();
    bool make_room();
    // Evicts an evictable connection; false when it has meanwhile become busy.
    bool evict(const std::shared_ptr<ConnectionControl>& control);
    void unregister(const std::shared_ptr<ConnectionControl>& control);
    asio::awaitable<util::Status> accept_loop();
    // The accept thread's work: accepts until a stop is asked for or accepting fails for good.
    util::Status accept_until_stopped();
    // Serves a connection just accepted, or refuses it when every connection is busy.
    void admit(int fd);
    asio::awaitable<void> run_connection(std::shared_ptr<ConnectionControl> control,
                                         tcp::socket socket);
    asio::awaitable<void> serve_connection(ConnectionControl& control, tcp::socket& socket);
    // Reads the next request and has the handler answer it; nothing when the connection ends.
    // A coroutine of its own, so that the request is gone before the reply goes out (an event
    // stream may stay open for hours).
    asio::awaitable<std::optional<Exchange>> next_exchange(ConnectionControl& control,
                                                           tcp::socket& socket,
                                                           beast::flat_buffer& buffer,
                                                           Deadline& deadline, bool first);
    asio::awaitable<bool> send_response(ConnectionControl& control, tcp::socket& socket,
                                        Exchange& exchange);

    asio::any_io_executor executor;
    asio::strand<asio::any_io_executor> strand;
    platform::UniqueFd listener;                 // non-blocking
    platform::UniqueFd stop_event;               // eventfd: the accept thread is to end
    asio::posix::stream_descriptor accept_ended; // eventfd: the accept thread has ended
    std::thread accept_thread;
    util::Status accept_result; // the accept thread's, read once it has ended
    asio::steady_timer drained;
    Handler handler;
    ServerOptions options;
    const std::size_t cap;
    std::atomic<std::size_t> evicting{0}; // evicted connections not gone yet
    HeadBudget heads;
    std::atomic<std::size_t> peak{0}; // the most open since the memory was last handed back

    std::mutex mutex; // guards the members below
    std::vector<std::shared_ptr<ConnectionControl>> connections;
    bool stopping = false;
    std::atomic<std::size_t> open{0};
};

void Server::Core::request_stop() {
    std::vector<std::shared_ptr<ConnectionControl>> current;
    {
        std::lock_guard lock(mutex);
        if (stopping) {
            return;
        }
        stopping = true;
        current = connections;
    }
    (void)::eventfd_write(stop_event.get(), 1);
    for (auto& control : current) {
        asio::post(control->executor, [control] { control->stop(); });
    }
}

void Server::Core::unregister(const std::shared_ptr<ConnectionControl>& control) {
    {
        std::lock_guard lock(mutex);
        std::erase(connections, control);
    }
    if (control->phase.load() == Phase::Evicted) {
        evicting.fetch_sub(1);
    }
    const std::size_t left = open.fetch_sub(1) - 1;
    if (left == 0) {
        auto self = shared_from_this();
        asio::post(strand, [self] { self->drained.cancel(); });
    }
    // Once a crowd of connections is gone (a burst of clients, a host holding thousands), what
    // they held goes back to the system: the allocator keeps freed blocks amid live ones.
    std::size_t most = peak.load();
    if (most >= crowd && left <= most / 4 && peak.compare_exchange_strong(most, left)) {
        asio::post(strand, [] { platform::return_free_memory(); });
    }
}

namespace {

// Which evictable connection goes first: those a client holds without getting on (a reply nobody
// vouched for that it does not read, a header it does not finish, a body it still sends), then
// the other replies nobody vouched for, and last those merely idle, as nginx reuses its idle
// keep-alive connections (a new connection is idle until its request arrives: a paired phone's
// must not go for a reply to a host that fills the cap); the longest in that state first.
struct EvictionOrder {
    int rank;
    std::int64_t since;
    auto operator<=>(const EvictionOrder&) const = default;
};

EvictionOrder eviction_order(Phase phase, const ConnectionControl& control) {
    if (phase == Phase::Unvouched) {
        const std::int64_t stalled = control.stalled_since();
        return stalled != 0 ? EvictionOrder{0, stalled} : EvictionOrder{1, control.free_since()};
    }
    return {phase == Phase::Idle ? 2 : 0, control.free_since()};
}

} // namespace

// At the cap: closes one connection that holds no request in progress or is stalled on a client
// nobody vouched for. False when every connection is busy with a request.
bool Server::Core::make_room() {
    const std::size_t all = open.load();
    const std::size_t going = evicting.load();
    if (all < going || all - going < cap) {
        return true;
    }
    std::vector<std::pair<EvictionOrder, std::shared_ptr<ConnectionControl>>> free;
    {
        std::lock_guard lock(mutex);
        for (const auto& control : connections) {
            const Phase phase = control->phase.load();
            if (evictable(phase)) {
                free.emplace_back(eviction_order(phase, *control), control);
            }
        }
    }
    std::sort(free.begin(), free.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [order, control] : free) {
        if (evict(control)) {
            return true;
        }
    }
    return false;
}

bool Server::Core::evict(const std::shared_ptr<ConnectionControl>& control) {
    // Counted first, so that the count never runs below the connections it stands for.
    evicting.fetch_add(1);
    if (control->try_evict()) {
        asio::post(control->executor, [control] { control->close_evicted(); });
        return true;
    }
    evicting.fetch_sub(1); // its request started meanwhile
    return false;
}

namespace {

// A failed accept that leaves the listener usable: the client gave up, or the network hiccuped.
bool transient_accept_error(int code) {
    return code == ECONNABORTED || code == EPROTO || code == EPERM || code == EINTR ||
           code == ENETDOWN || code == ENOPROTOOPT || code == EHOSTDOWN || code == ENONET ||
           code == EHOSTUNREACH || code == EOPNOTSUPP || code == ENETUNREACH;
}

bool out_of_descriptors(int code) {
    return code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM;
}

} // namespace

void Server::Core::admit(int fd) {
    error_code ec;
    tcp::socket socket(asio::make_strand(executor));
    socket.assign(tcp::v4(), fd, ec);
    if (ec) {
        ::close(fd);
        return;
    }
    auto socket_executor = socket.get_executor();
    if (!make_room()) {
        asio::co_spawn(socket_executor, refuse_connection(std::move(socket)), asio::detached);
        return;
    }
    auto control = std::make_shared<ConnectionControl>(socket_executor, options.stop_grace);
    control->heads = &heads;
    {
        std::lock_guard lock(mutex);
        connections.push_back(control);
        const std::size_t now_open = open.fetch_add(1) + 1;
        std::size_t most = peak.load();
        while (now_open > most && !peak.compare_exchange_weak(most, now_open)) {
        }
    }
    asio::co_spawn(socket_executor, run_connection(control, std::move(socket)), asio::detached);
}

Server::Core::~Core() {
    // Only when the runtime went away before serve() returned: the thread must not outlive us.
    if (accept_thread.joinable()) {
        (void)::eventfd_write(stop_event.get(), 1);
        if (accept_thread.get_id() == std::this_thread::get_id()) {
            accept_thread.detach(); // it let go of the last admission job: it ends right after
        } else {
            accept_thread.join();
        }
    }
}

// A thread of its own that sleeps in poll() until clients wait in the listen queue, then takes
// every one before sleeping again: a burst of 200 connects on loopback fills the backlog of 128
// within a millisecond, and an accept queued behind the io threads' work lets it overflow. What
// one wake-up took is admitted by one job on the io threads, so that each connection starts on
// the thread that admitted it rather than waking another.
util::Status Server::Core::accept_until_stopped() {
    pollfd waits[2] = {{listener.get(), POLLIN, 0}, {stop_event.get(), POLLIN, 0}};
    std::vector<platform::UniqueFd> taken;
    auto hand_over = [&] {
        if (!taken.empty()) {
            asio::post(executor, [self = shared_from_this(), fds = std::move(taken)]() mutable {
                for (auto& fd : fds) {
                    self->admit(fd.release());
                }
            });
            taken.clear();
        }
    };
    for (;;) {
        hand_over();
        if (::poll(waits, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return util::fail_errno("accept: poll", errno);
        }
        if (waits[1].revents != 0) {
            return {};
        }
        for (;;) {
            const Accepted accepted = accept_pending(listener.get());
            if (accepted.fd >= 0) {
                taken.emplace_back(accepted.fd);
                continue;
            }
            if (accepted.error == EAGAIN) {
                break; // the queue is empty
            }
            if (transient_accept_error(accepted.error)) {
                continue;
            }
            if (out_of_descriptors(accepted.error)) {
                // Pending clients wait in the backlog until some connections close; a stop
                // asked for meanwhile ends the wait.
                hand_over();
                if (::poll(&waits[1], 1, 100) > 0) {
                    return {};
                }
                break;
            }
            return util::fail_errno("accept", accepted.error);
        }
    }
}

asio::awaitable<util::Status> Server::Core::accept_loop() {
    accept_thread = std::thread([this] {
        accept_result = accept_until_stopped();
        (void)::eventfd_write(accept_ended.native_handle(), 1);
    });
    co_await accept_ended.async_wait(asio::posix::descriptor_base::wait_read, use_tuple);
    accept_thread.join();
    listener.reset();
    util::Status result = std::move(accept_result);
    while (open.load() > 0) {
        drained.expires_at(asio::steady_timer::time_point::max());
        co_await drained.async_wait(use_tuple);
    }
    co_return result;
}

asio::awaitable<void> Server::Core::run_connection(std::shared_ptr<ConnectionControl> control,
                                                   tcp::socket socket) {
    auto self = shared_from_this();
    control->socket = &socket;
    bool stopped = false;
    {
        std::lock_guard lock(mutex);
        stopped = stopping;
    }
    if (stopped) {
        control->stopping = true;
    }
    try {
        co_await serve_connection(*control, socket);
    } catch (...) {
        // The connection ends; the server and the other connections go on.
        util::log_exception("http connection", std::current_exception());
    }
    control->grace_timer.cancel();
    control->socket = nullptr;
    error_code ignored;
    socket.close(ignored);
    unregister(control);
}

asio::awaitable<std::optional<Exchange>>
Server::Core::next_exchange(ConnectionControl& control, tcp::socket& socket,
                            beast::flat_buffer& buffer, Deadline& deadline, bool first) {
    if (!control.enter(Phase::Idle) || control.stopping) {
        co_return std::nullopt;
    }
    // The header time-out runs from the accept for the first request, the idle time-out between
    // kept-alive requests until their first bytes arrive.
    auto wait = first ? options.header_timeout : options.idle_timeout;
    if (!co_await wait_for_request(socket, buffer, deadline, wait)) {
        co_return std::nullopt;
    }
    // A stop that came while the request's first bytes were read found the connection idle and
    // armed no grace for it: the connection ends here rather than write to a client that may
    // never read.
    if (!control.enter(Phase::Reading) || control.stopping) {
        co_return std::nullopt;
    }
    if (!first) {
        deadline.arm(options.header_timeout);
    }
    auto incoming = co_await read_request(socket, buffer, deadline, options, control);
    if (!incoming) {
        if (!incoming.error().status_line.empty()) {
            co_await refuse(socket, incoming.error().status_line);
        }
        co_return std::nullopt;
    }
    Response response = co_await call_handler(handler, incoming->request);
    const Request& request = incoming->request;
    const RequestEnd end = request_end(*incoming);
    Exchange exchange{std::move(response),
                      {request.version == 10 ? 10u : 11u, request.method == Method::Head,
                       end.keep_alive && !control.stopping},
                      end.unread_body,
                      request.vouched};
    if (!valid_reply_headers(exchange.response.headers)) {
        // A field the route set cannot go on the wire: an internal error goes out instead.
        exchange.response = text_response(500, "internal error");
        exchange.framing.keep_alive = false;
    }
    co_return exchange;
}

asio::awaitable<void> Server::Core::serve_connection(ConnectionControl& control,
                                                     tcp::socket& socket) {
    beast::flat_buffer buffer;
    Deadline deadline(socket.get_executor(), socket);
    for (bool first = true;; first = false) {
        std::optional<Exchange> exchange =
            co_await next_exchange(control, socket, buffer, deadline, first);
        if (!exchange) {
            co_return;
        }
        if (buffer.size() == 0) {
            // An empty read buffer is not kept while the reply is written and the next request
            // awaited (a later request on the connection gets a new one): an event stream may
            // stay open for hours, and thousands of silent connections then cost their sockets
            // and little more.
            buffer = beast::flat_buffer();
        }
        if (!co_await send_response(control, socket, *exchange)) {
            co_return;
        }
        if (exchange->close_after) {
            // Nobody waits for the rest of that body: the cap may close the connection meanwhile.
            if (control.enter(Phase::Draining)) {
                co_await linger_close(socket);
            }
            co_return;
        }
        if (!exchange->framing.keep_alive || control.stopping) {
            error_code ignored;
            socket.shutdown(tcp::socket::shutdown_send, ignored);
            co_return;
        }
    }
}

// Sends one response; false when the connection must end (write failure, stream, framing).
asio::awaitable<bool> Server::Core::send_response(ConnectionControl& control, tcp::socket& socket,
                                                  Exchange& exchange) {
    Response& response = exchange.response;
    const ReplyFraming& framing = exchange.framing;
    const bool file_body = std::holds_alternative<FileRange>(response.body);
    const bool stream_body = std::holds_alternative<StreamingBody>(response.body);
    // A reply nobody vouched for may be taken back at the cap once it stalls (a stream has its
    // phase of its own).
    ConnectionControl* stall_mark = exchange.vouched || stream_body ? nullptr : &control;
    limit_send_queue(control, socket, stall_mark != nullptr);
    if (stall_mark != nullptr && !control.enter(Phase::Unvouched)) {
        co_return false; // evicted meanwhile
    }
    ProgressDeadline deadline(socket.get_executor(), socket,
                              file_body ? options.file_write_timeout : options.write_timeout,
                              stall_mark, options.stall_after);
    if (auto* text = std::get_if<std::string>(&response.body)) {
        co_return co_await write_text_reply(socket, response, *text, framing);
    }
    if (auto* bytes = std::get_if<StaticBytes>(&response.body)) {
        co_return co_await write_text_reply(socket, response, bytes->bytes, framing);
    }
    if (auto* file = std::get_if<FileRange>(&response.body)) {
        co_return co_await write_file_reply(socket, response, *file, framing, options.file_pool);
    }
    auto& stream = std::get<StreamingBody>(response.body);
    co_return co_await write_stream_reply(socket, control, response, stream, framing);
}

util::Result<std::shared_ptr<Server>> Server::adopt(asio::any_io_executor executor,
                                                    const platform::UniqueFd& listener,
                                                    Handler handler, ServerOptions options) {
    static std::once_flag process_setup;
    std::call_once(process_setup, [] {
        // A peer that vanishes mid-sendfile must be an error value, not the end of the program.
        std::signal(SIGPIPE, SIG_IGN);
        // The connection cap derives from the limit: not the 1024 of a login shell.
        platform::raise_descriptor_limit();
    });
    int fd = ::fcntl(listener.get(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        return util::fail_errno("duplicate listener", errno);
    }
    auto core = std::make_shared<Core>(executor, std::move(handler), options);
    core->listener = platform::UniqueFd(fd);
    core->stop_event = platform::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    const int ended = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (!core->stop_event.valid() || ended < 0) {
        const int error = errno;
        if (ended >= 0) {
            ::close(ended);
        }
        return util::fail_errno("eventfd", error);
    }
    error_code ec;
    core->accept_ended.assign(ended, ec);
    if (ec) {
        ::close(ended);
        return util::fail(ec.message());
    }
    return std::shared_ptr<Server>(new Server(std::move(core)));
}

Server::~Server() {
    if (core_) {
        core_->request_stop();
    }
}

namespace {

asio::awaitable<void> watch_shutdown(std::weak_ptr<Server::Core> weak,
                                     asio::awaitable<void> shutdown) {
    co_await std::move(shutdown);
    if (auto core = weak.lock()) {
        core->request_stop();
    }
}

asio::awaitable<util::Status> accept_loop_of(std::shared_ptr<Server::Core> core) {
    co_return co_await core->accept_loop();
}

} // namespace

asio::awaitable<util::Status> Server::serve(asio::awaitable<void> shutdown) {
    auto core = core_;
    asio::co_spawn(core->strand, watch_shutdown(core, std::move(shutdown)), asio::detached);
    auto loop = asio::co_spawn(core->strand, accept_loop_of(core), asio::use_awaitable);
    co_return co_await std::move(loop);
}

void Server::stop() {
    core_->request_stop();
}

std::size_t Server::open_connections() const {
    return core_->open.load();
}

std::size_t Server::free_connections() const {
    std::lock_guard lock(core_->mutex);
    return static_cast<std::size_t>(
        std::count_if(core_->connections.begin(), core_->connections.end(),
                      [](const auto& c) { return evictable(c->phase.load()); }));
}

std::size_t Server::stalled_connections() const {
    std::lock_guard lock(core_->mutex);
    return static_cast<std::size_t>(
        std::count_if(core_->connections.begin(), core_->connections.end(), [](const auto& c) {
            return c->phase.load() == Phase::Unvouched && c->stalled_since() != 0;
        }));
}

std::size_t Server::connection_cap() const {
    return core_->cap;
}

std::size_t connection_cap_for_descriptors(std::size_t limit) {
    // Kept back: the library, logs, pipes to children, cast sockets. Each connection may hold a
    // second descriptor (the file it sends), hence the half. The ceiling bounds the memory.
    const std::size_t reserve = std::min<std::size_t>(128, limit / 2);
    return std::clamp<std::size_t>((limit - reserve) / 2, 1, 16384);
}

} // namespace movanith::http
