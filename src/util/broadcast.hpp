#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace movanith::util {

namespace detail {
struct BroadcastState;
}

// One message of a broadcast: an immutable text shared by every subscriber.
using BroadcastMessage = std::shared_ptr<const std::string>;

// The subscriber fell behind: this many of the oldest messages meant for it are gone. The next
// receive continues with the oldest message still held.
struct BroadcastLagged {
    std::uint64_t dropped = 0;
};

// The sending side is gone and every message held for this subscriber was read.
struct BroadcastClosed {};

using BroadcastItem = std::variant<BroadcastMessage, BroadcastLagged, BroadcastClosed>;

class BroadcastSubscriber;

// A bounded many-subscriber channel. It holds the last `capacity` messages; a subscriber receives
// every message published after it subscribed, in publishing order, unless it falls more than
// `capacity` messages behind, when it loses the oldest and is told how many. Publishing takes a
// short lock and never waits for subscribers. Destroying the broadcast closes it.
// Destroy it before the io_context of any coroutine still waiting on it: those waits end on their
// own executors and find the channel closed.
class Broadcast {
public:
    explicit Broadcast(std::size_t capacity);
    ~Broadcast();
    Broadcast(const Broadcast&) = delete;
    Broadcast& operator=(const Broadcast&) = delete;

    // Offers the message to every current subscriber; without subscribers it is dropped. Answers
    // the number of subscribers it was offered to.
    std::size_t publish(BroadcastMessage message);

    // A subscriber that sees only what is published from now on.
    BroadcastSubscriber subscribe();

    std::size_t subscriber_count() const;

private:
    std::shared_ptr<detail::BroadcastState> state_;
};

// One subscription; it ends when this object is destroyed. Used by one coroutine at a time.
class BroadcastSubscriber {
public:
    BroadcastSubscriber(BroadcastSubscriber&& other) noexcept;
    BroadcastSubscriber& operator=(BroadcastSubscriber&& other) noexcept;
    BroadcastSubscriber(const BroadcastSubscriber&) = delete;
    BroadcastSubscriber& operator=(const BroadcastSubscriber&) = delete;
    ~BroadcastSubscriber();

    // The next item without waiting: a message, a lag report, closed, or nothing yet.
    std::optional<BroadcastItem> try_receive();

    // Waits until try_receive() has something, taking nothing itself, so it can race a timer
    // (`wait() || timer`) without losing a message. False when the wait was cancelled.
    boost::asio::awaitable<bool> wait();

    // The callback form of wait(): calls `ready` once on `executor`, with true when try_receive()
    // has something, false when the wait was cancelled through `slot`. For a reader that waits on
    // something else meanwhile (its own timer) without a coroutine per wait.
    void notify(const boost::asio::any_io_executor& executor, boost::asio::cancellation_slot slot,
                std::move_only_function<void(bool)> ready);

    // Waits for and takes the next item. Not for racing against a timer: use wait() there.
    boost::asio::awaitable<BroadcastItem> receive();

private:
    friend class Broadcast;
    BroadcastSubscriber(std::shared_ptr<detail::BroadcastState> state, std::uint64_t next);
    void release();

    std::shared_ptr<detail::BroadcastState> state_;
    std::uint64_t next_ = 0; // sequence number of the next message this subscriber reads
};

} // namespace movanith::util
