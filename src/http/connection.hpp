#pragma once

// The pieces of one served connection that the request reader, the reply writers and the server
// share. Internal to src/http: it names Asio's socket, which no header outside this folder does.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace movanith::http::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// A time limit on the socket's pending operations: when it runs out they are cancelled and
// expired() tells why. The state is shared with the timer's handler, which may run after the
// connection is gone; disarm() before that makes it a no-op.
class Deadline {
public:
    Deadline(const asio::any_io_executor& executor, tcp::socket& socket);
    ~Deadline();
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    void arm(std::chrono::milliseconds limit);
    void disarm();
    bool expired() const;

private:
    struct State {
        tcp::socket* socket = nullptr;
        std::uint64_t generation = 0;
        bool expired = false;
    };
    asio::steady_timer timer_;
    std::shared_ptr<State> state_;
};

struct ConnectionControl;

// A limit on writing a reply, measured from the last progress: it runs out only while bytes wait
// in the socket and the peer has accepted none of them for `limit` (a slow but reading client is
// fine). Then the socket is shut down, which fails every pending and later operation on it.
// With a `control`, a reply that has made no progress for `stall_after` marks its connection
// stalled (the cap closes such ones first) until the peer takes bytes again.
class ProgressDeadline {
public:
    ProgressDeadline(const asio::any_io_executor& executor, tcp::socket& socket,
                     std::chrono::milliseconds limit, ConnectionControl* control = nullptr,
                     std::chrono::milliseconds stall_after = {});
    ~ProgressDeadline();
    ProgressDeadline(const ProgressDeadline&) = delete;
    ProgressDeadline& operator=(const ProgressDeadline&) = delete;

    bool expired() const;

private:
    struct State {
        tcp::socket* socket = nullptr;
        std::chrono::milliseconds limit{};
        std::chrono::milliseconds period{};
        std::uint64_t acked = 0;
        std::chrono::steady_clock::time_point progress;
        bool expired = false;
        ConnectionControl* control = nullptr;
        std::chrono::milliseconds stall_after{};
    };
    static void note_stall(State& state, bool stalled);
    static void schedule(const std::shared_ptr<State>& state, asio::steady_timer& timer);
    asio::steady_timer timer_;
    std::shared_ptr<State> state_;
};

// Idle: waiting for a request; Reading: its header is arriving; Busy: the request is handled
// (a body a route took is read, the reply is written); Unvouched: a reply to a client no check in
// front of the routes vouched for is written; Streaming: a stream body runs; Draining: the reply
// is out and what the client still sends of a body nobody took is dropped before the close;
// Evicted: closed at the connection cap to admit another.
enum class Phase { Idle, Reading, Busy, Unvouched, Streaming, Draining, Evicted };

// The connections the cap may close: no request in progress (Idle, Reading, Draining), or a reply
// to a client nobody vouched for (Unvouched): that client may be the one filling the cap.
inline bool evictable(Phase phase) {
    return phase == Phase::Idle || phase == Phase::Reading || phase == Phase::Draining ||
           phase == Phase::Unvouched;
}

// What the connections of one server hold for request heads not yet complete, against a budget
// none may go beyond.
struct HeadBudget {
    std::size_t limit = 0;
    std::atomic<std::size_t> held{0};
};

// What the server's stop and its connection cap need of one connection. Touched on the
// connection's strand, except the phase and its time, which the accept loop reads and evicts by.
struct ConnectionControl : std::enable_shared_from_this<ConnectionControl> {
    ConnectionControl(const asio::any_io_executor& executor, std::chrono::milliseconds grace);

    // No new request; an idle connection is woken to close, a running stream ends, and one still
    // writing after the grace period is cut off.
    void stop();

    // On the strand, while `streaming`: cancels the running stream body.
    void end_stream();

    // Moves to `next` unless the connection was evicted (false: it must end).
    bool enter(Phase next);
    // From any thread: true when the connection was evictable and is now evicted; the caller
    // then posts close_evicted() to its strand.
    bool try_evict();
    // The client stopped reading the reply at `since`; and read again.
    void mark_stalled(std::chrono::steady_clock::time_point since);
    void clear_stalled();
    // When the client stopped reading the reply being written (steady clock ticks); 0: it reads.
    std::int64_t stalled_since() const { return stalled_since_.load(std::memory_order_relaxed); }
    // On the strand: ends an evicted connection's pending read.
    void close_evicted();
    // On the strand: counts `bytes` (0: none) as what the connection holds for a head still
    // arriving; false, and nothing more counted, when that would go beyond the budget.
    bool hold_head_bytes(std::size_t bytes);
    // When the connection last became free of requests (steady clock ticks).
    std::int64_t free_since() const { return free_since_.load(std::memory_order_relaxed); }

    asio::any_io_executor executor;
    asio::steady_timer grace_timer;
    // Bound to the stream body while it runs (`streaming`); end_stream() emits it.
    asio::cancellation_signal stream_cancel;
    bool streaming = false;
    std::chrono::milliseconds grace;
    tcp::socket* socket = nullptr;
    std::atomic<Phase> phase{Phase::Idle};
    bool stopping = false;
    bool send_queue_limited = false; // TCP_NOTSENT_LOWAT set for a reply nobody vouched for
    HeadBudget* heads = nullptr;     // the server's; it outlives its connections

private:
    std::atomic<std::int64_t> free_since_;
    std::size_t head_held_ = 0; // on the strand
    std::atomic<std::int64_t> stalled_since_{0};
};

asio::awaitable<bool> write_raw(tcp::socket& socket, std::string_view bytes);

// Closes after a reply that leaves unread input behind: the send side first, then what the client
// still sends is read and dropped for a moment, so that the reply is not lost to a reset.
asio::awaitable<void> linger_close(tcp::socket& socket);

// A reply of the server itself (not of the handler): status, empty body, connection closed.
asio::awaitable<void> refuse(tcp::socket& socket, std::string_view status_line);

} // namespace movanith::http::detail
