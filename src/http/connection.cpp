/*
 * Puts time limits on one served connection and lets its server stop or evict it. Deadline cancels
 * what is pending when a fixed time runs out, while ProgressDeadline polls the kernel's send queue
 * and shuts the socket down once the peer stops acknowledging. Their timer handlers share
 * ownership of a state block whose socket pointer is nulled on destruction, so a late handler
 * finds nothing to touch. ConnectionControl settles the race between eviction and the next phase
 * with compare-exchange on one atomic. The closing helpers drain input before they close.
 */
#include "http/connection.hpp"

#include "http/date.hpp"

#include <boost/asio/write.hpp>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <optional>
#include <string>
#include <utility>

namespace movanith::http::detail {

using boost::system::error_code;

Deadline::Deadline(const asio::any_io_executor& executor, tcp::socket& socket)
    : timer_(executor), state_(std::make_shared<State>()) {
    state_->socket = &socket;
}

Deadline::~Deadline() {
    disarm();
    state_->socket = nullptr;
}

void Deadline::arm(std::chrono::milliseconds limit) {
    // Cancelling a timer cannot recall a handler that is already queued, so each handler remembers
    // its generation. If arm() made it 1 and disarm() then made it 2, the queued handler sees the
    // mismatch and leaves the socket alone.
    std::uint64_t generation = ++state_->generation;
    state_->expired = false;
    timer_.expires_after(limit);
    timer_.async_wait([state = state_, generation](const error_code& ec) {
        if (ec || state->generation != generation || state->socket == nullptr) {
            return;
        }
        state->expired = true;
        error_code ignored;
        // This ends the operations pending now but leaves the socket open, which is why refuse()
        // can still go on to linger_close() after its write timed out.
        state->socket->cancel(ignored);
    });
}

void Deadline::disarm() {
    ++state_->generation;
    timer_.cancel();
}

bool Deadline::expired() const {
    return state_->expired;
}

namespace {

// The kernel's TCP_INFO goes on past glibc's struct (which stops at tcpi_total_retrans); the
// fields after it are appended in this order and never moved.
struct KernelTcpInfo {
    tcp_info base;
    std::uint64_t pacing_rate;
    std::uint64_t max_pacing_rate;
    std::uint64_t bytes_acked;
};
// The appended fields must lie where the kernel writes them. 104 is a multiple of 8, so no padding
// slips in: pacing_rate starts at 104 and bytes_acked at 120, for 128 bytes in all.
static_assert(sizeof(tcp_info) == 104);

// Bytes the peer has acknowledged so far, and bytes still queued (unsent or unacknowledged).
std::optional<std::pair<std::uint64_t, int>> send_progress(int fd) {
    KernelTcpInfo info{};
    // Goes in as the room available and comes back as the number of bytes the kernel filled in; a
    // shorter answer would leave bytes_acked at its initial zero.
    socklen_t size = sizeof info;
    int queued = 0;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
        ::ioctl(fd, SIOCOUTQ, &queued) != 0) {
        return std::nullopt;
    }
    if (size < sizeof info) {
        return std::nullopt; // a kernel too old to tell
    }
    return std::pair<std::uint64_t, int>{info.bytes_acked, queued};
}

void cut_off(tcp::socket& socket) {
    error_code ignored;
    // Shutdown makes later reads and writes fail too, which cancel alone would not. The descriptor
    // stays open for its owner to close.
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.cancel(ignored);
}

} // namespace

ProgressDeadline::ProgressDeadline(const asio::any_io_executor& executor, tcp::socket& socket,
                                   std::chrono::milliseconds limit, ConnectionControl* control,
                                   std::chrono::milliseconds stall_after)
    : timer_(executor), state_(std::make_shared<State>()) {
    state_->socket = &socket;
    state_->limit = limit;
    state_->control = control;
    state_->stall_after = stall_after;
    // Without a control, stall_after is left out; its default of zero would otherwise force the
    // shortest period. With a limit of 30 s and stall_after of 2 s, a control gives a tick every
    // 250 ms; without one, 3750 ms is clamped to 1000 ms. Expiry can therefore be noticed about
    // one period late.
    const auto watched = control != nullptr ? std::min(limit, stall_after) : limit;
    state_->period =
        std::clamp(watched / 8, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
    state_->progress = std::chrono::steady_clock::now();
    schedule(state_, timer_);
}

ProgressDeadline::~ProgressDeadline() {
    // Must come before control is nulled, or the connection would stay marked as stalled after
    // this reply is over.
    note_stall(*state_, false);
    state_->socket = nullptr;
    state_->control = nullptr;
    timer_.cancel();
}

void ProgressDeadline::note_stall(State& state, bool stalled) {
    // Acts on a change of state alone, so repeated ticks in the same state write nothing.
    if (state.control == nullptr || (state.control->stalled_since() != 0) == stalled) {
        return;
    }
    if (stalled) {
        state.control->mark_stalled(state.progress);
    } else {
        state.control->clear_stalled();
    }
}

bool ProgressDeadline::expired() const {
    return state_->expired;
}

void ProgressDeadline::schedule(const std::shared_ptr<State>& state, asio::steady_timer& timer) {
    timer.expires_after(state->period);
    // The timer is captured by reference and belongs to the ProgressDeadline, so the null check on
    // the socket has to come before any use of it.
    timer.async_wait([state, &timer](const error_code& ec) {
        if (ec || state->socket == nullptr) {
            return; // the deadline (and with it the timer) is gone
        }
        const auto now = std::chrono::steady_clock::now();
        auto progress = send_progress(state->socket->native_handle());
        // A failed query counts as progress, so where the kernel cannot report acknowledgements
        // this limit does not run out. An empty queue counts too: the server may simply have
        // nothing to send yet.
        if (!progress || progress->second == 0 || progress->first != state->acked) {
            state->progress = now; // nothing waiting, or the peer took some
            if (progress) {
                state->acked = progress->first;
            }
            note_stall(*state, false);
        } else if (now - state->progress >= state->limit) {
            state->expired = true;
            cut_off(*state->socket);
            // Returning without a new schedule() ends the polling for good.
            return;
        } else if (now - state->progress >= state->stall_after) {
            note_stall(*state, true);
        }
        schedule(state, timer);
    });
}

namespace {

std::int64_t steady_ticks() {
    return std::chrono::steady_clock::now().time_since_epoch().count();
}

} // namespace

ConnectionControl::ConnectionControl(const asio::any_io_executor& executor,
                                     std::chrono::milliseconds grace)
    : executor(executor), grace_timer(executor), grace(grace), free_since_(steady_ticks()) {}

bool ConnectionControl::enter(Phase next) {
    Phase current = phase.load();
    // Evicted is final. A failed exchange reloads current, so an eviction that slips in between is
    // seen on the next round; on success current holds the phase just left.
    do {
        if (current == Phase::Evicted) {
            return false;
        }
    } while (!phase.compare_exchange_weak(current, next));
    // Entering Idle again while already Idle keeps the earlier time.
    if (next == Phase::Idle && current != Phase::Idle) {
        free_since_.store(steady_ticks(), std::memory_order_relaxed);
    }
    return true;
}

void ConnectionControl::mark_stalled(std::chrono::steady_clock::time_point since) {
    // Zero is reserved for "not stalled", so a tick count of zero or less is raised to 1.
    stalled_since_.store(std::max<std::int64_t>(1, since.time_since_epoch().count()),
                         std::memory_order_relaxed);
}

void ConnectionControl::clear_stalled() {
    stalled_since_.store(0, std::memory_order_relaxed);
}

bool ConnectionControl::hold_head_bytes(std::size_t bytes) {
    if (heads == nullptr) {
        return true;
    }
    // The argument is the connection's new total, not an increment. With a limit of 100, 90 held
    // overall and 10 of them here, asking for 25 would make 105 and is refused, leaving both
    // counts as they were; asking for 0 gives the 10 back.
    const std::size_t before = head_held_;
    if (bytes > before) {
        std::size_t total = heads->held.load();
        do {
            if (total + (bytes - before) > heads->limit) {
                return false;
            }
        } while (!heads->held.compare_exchange_weak(total, total + (bytes - before)));
    } else {
        heads->held.fetch_sub(before - bytes);
    }
    head_held_ = bytes;
    return true;
}

bool ConnectionControl::try_evict() {
    Phase current = phase.load();
    while (evictable(current)) {
        // The exchange succeeds only from the very phase just judged evictable, so a connection
        // that turns Busy in the meantime is spared.
        if (phase.compare_exchange_weak(current, Phase::Evicted)) {
            return true;
        }
    }
    return false;
}

void ConnectionControl::close_evicted() {
    if (socket != nullptr) {
        cut_off(*socket);
    }
}

void ConnectionControl::stop() {
    // Set before the stream is cancelled, so code woken by that already finds the flag.
    stopping = true;
    end_stream();
    if (socket == nullptr) {
        return;
    }
    const Phase current = phase.load();
    if (current == Phase::Idle || current == Phase::Draining || current == Phase::Evicted) {
        error_code ignored;
        socket->cancel(ignored);
        return;
    }
    // A reply still being written gets a moment to finish; a stop must not wait for ever on a
    // client that does not read.
    grace_timer.expires_after(grace);
    grace_timer.async_wait([this](const error_code& ec) {
        if (!ec && socket != nullptr) {
            cut_off(*socket);
        }
    });
}

void ConnectionControl::end_stream() {
    if (streaming) {
        // Cleared before the signal goes out, so a second call emits nothing.
        streaming = false;
        stream_cancel.emit(asio::cancellation_type::terminal);
    }
}

asio::awaitable<bool> write_raw(tcp::socket& socket, std::string_view bytes) {
    // async_write finishes when every byte is written or an error occurs. The bytes are borrowed,
    // so the caller must keep them alive until the await ends.
    auto [ec, n] =
        co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()), use_tuple);
    co_return !ec;
}

asio::awaitable<void> linger_close(tcp::socket& socket) {
    error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    Deadline deadline(socket.get_executor(), socket);
    // Armed once for the whole drain, not per read: a client that keeps trickling data still gets
    // one second at most, and a fast one is stopped at about 4 MiB.
    deadline.arm(std::chrono::milliseconds(1000));
    std::array<char, 4096> scratch{};
    std::size_t drained = 0;
    while (drained < 4 * 1024 * 1024) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(scratch), use_tuple);
        if (ec) {
            break;
        }
        drained += n;
    }
    deadline.disarm();
    socket.close(ignored);
}

asio::awaitable<void> refuse(tcp::socket& socket, std::string_view status_line) {
    std::string reply = "HTTP/1.1 ";
    reply.append(status_line);
    reply.append("\r\nContent-Length: 0\r\nConnection: close\r\nDate: ");
    reply.append(format_http_date(std::time(nullptr)));
    reply.append("\r\n\r\n");
    Deadline deadline(socket.get_executor(), socket);
    deadline.arm(std::chrono::milliseconds(2000));
    // The outcome is ignored because the connection is closed either way; together the two limits
    // hold it for roughly three seconds at most.
    co_await write_raw(socket, reply);
    deadline.disarm();
    co_await linger_close(socket);
}

} // namespace movanith::http::detail
