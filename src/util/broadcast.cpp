/*
 * Fans messages out to many readers through one bounded ring, while each reader keeps just its own
 * next sequence number. publish appends, evicts the oldest message when the ring is over capacity
 * and wakes the waiters, without waiting for slow readers. try_receive compares the reader's
 * number with the ring's range and gives a message, a lag count or the closed mark; the waiting
 * methods build on the same numbers. The wait list's mutex guards the shared state, which
 * subscribers keep alive after the Broadcast is gone.
 */
#include "util/broadcast.hpp"

#include "util/wait_list.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>

#include <deque>

namespace movanith::util {

namespace detail {

// Messages carry consecutive sequence numbers; `ring` holds those from `first` to `end - 1`.
struct BroadcastState {
    std::shared_ptr<WaitList> waiters = std::make_shared<WaitList>();
    // All below guarded by waiters->mutex.
    std::size_t capacity = 1;
    std::deque<BroadcastMessage> ring;
    std::uint64_t first = 0;
    std::uint64_t end = 0;
    std::size_t subscribers = 0;
    bool closed = false;

    // Closing counts as an item, so waiters wake to learn of it. A lagging reader passes too, as
    // its number is below end.
    bool has_item_for(std::uint64_t next) const { return next < end || closed; }
};

} // namespace detail

Broadcast::Broadcast(std::size_t capacity) : state_(std::make_shared<detail::BroadcastState>()) {
    // With a capacity of 0, publish would evict the message it had just added.
    state_->capacity = capacity == 0 ? 1 : capacity;
}

Broadcast::~Broadcast() {
    std::vector<detail::WaiterPtr> waiting;
    {
        std::lock_guard lock(state_->waiters->mutex);
        state_->closed = true;
        // Waiters wake to find the channel closed; waits that come later see it at once.
        waiting = state_->waiters->take_all();
    }
    detail::resume_waiters(std::move(waiting), true);
}

std::size_t Broadcast::publish(BroadcastMessage message) {
    std::vector<detail::WaiterPtr> waiting;
    std::size_t offered = 0;
    BroadcastMessage evicted; // released outside the lock
    {
        std::lock_guard lock(state_->waiters->mutex);
        offered = state_->subscribers;
        // Without readers the message is dropped and the numbers stand still; the ring is already
        // empty then.
        if (offered == 0) {
            return 0;
        }
        state_->ring.push_back(std::move(message));
        ++state_->end;
        // Capacity 2 holding 3 and 4: adding 5 evicts 3, so first becomes 4 and end 6. One push
        // exceeds the limit by at most one.
        if (state_->ring.size() > state_->capacity) {
            evicted = std::move(state_->ring.front());
            state_->ring.pop_front();
            ++state_->first;
        }
        waiting = state_->waiters->take_all();
    }
    detail::resume_waiters(std::move(waiting), true);
    return offered;
}

BroadcastSubscriber Broadcast::subscribe() {
    std::lock_guard lock(state_->waiters->mutex);
    ++state_->subscribers;
    // Starting at end means that a new reader sees only later messages.
    return BroadcastSubscriber(state_, state_->end);
}

std::size_t Broadcast::subscriber_count() const {
    std::lock_guard lock(state_->waiters->mutex);
    return state_->subscribers;
}

BroadcastSubscriber::BroadcastSubscriber(std::shared_ptr<detail::BroadcastState> state,
                                         std::uint64_t next)
    : state_(std::move(state)), next_(next) {}

// The subscription changes hands, so the count stays; the emptied source reads as closed.
BroadcastSubscriber::BroadcastSubscriber(BroadcastSubscriber&& other) noexcept
    : state_(std::move(other.state_)), next_(other.next_) {}

BroadcastSubscriber& BroadcastSubscriber::operator=(BroadcastSubscriber&& other) noexcept {
    if (this != &other) {
        // Gives up the old subscription first, or its count would never be taken back.
        release();
        state_ = std::move(other.state_);
        next_ = other.next_;
    }
    return *this;
}

BroadcastSubscriber::~BroadcastSubscriber() {
    release();
}

void BroadcastSubscriber::release() {
    if (!state_) {
        return;
    }
    std::deque<BroadcastMessage> unread; // released outside the lock
    {
        std::lock_guard lock(state_->waiters->mutex);
        --state_->subscribers;
        if (state_->subscribers == 0) {
            // Nobody can read the held messages any more.
            unread.swap(state_->ring);
            // Keeps the ring's size equal to end - first, on which the index in try_receive
            // relies.
            state_->first = state_->end;
        }
    }
    state_.reset();
}

std::optional<BroadcastItem> BroadcastSubscriber::try_receive() {
    if (!state_) {
        return BroadcastItem{BroadcastClosed{}};
    }
    std::lock_guard lock(state_->waiters->mutex);
    detail::BroadcastState& s = *state_;
    // With next 3 and first 7, this reports 4 dropped and moves to 7; the following call returns
    // message 7.
    if (next_ < s.first) {
        std::uint64_t dropped = s.first - next_;
        next_ = s.first;
        return BroadcastItem{BroadcastLagged{dropped}};
    }
    if (next_ < s.end) {
        // Copied, not moved, because other readers may still need it.
        BroadcastMessage message = s.ring[next_ - s.first];
        ++next_;
        return BroadcastItem{std::move(message)};
    }
    // Tested last, so messages left at closing are still delivered.
    if (s.closed) {
        return BroadcastItem{BroadcastClosed{}};
    }
    return std::nullopt;
}

boost::asio::awaitable<bool> BroadcastSubscriber::wait() {
    // The local handle and number keep the wait independent of this object while suspended.
    std::shared_ptr<detail::BroadcastState> state = state_;
    if (!state) {
        co_return true;
    }
    std::uint64_t next = next_;
    for (;;) {
        bool woken = co_await state->waiters->wait([&] { return state->has_item_for(next); });
        if (!woken) {
            co_return false;
        }
        std::lock_guard lock(state->waiters->mutex);
        // A wake-up alone does not prove that there is an item; if there is none, the loop waits
        // again.
        if (state->has_item_for(next)) {
            co_return true;
        }
    }
}

void BroadcastSubscriber::notify(const boost::asio::any_io_executor& executor,
                                 boost::asio::cancellation_slot slot,
                                 std::move_only_function<void(bool)> ready) {
    auto call = [ready = std::move(ready)](bool woken) mutable { ready(woken); };
    std::shared_ptr<detail::BroadcastState> state = state_;
    // Posted, so that on this path ready does not run inside notify().
    if (!state) {
        // Moved from: try_receive() answers closed at once.
        boost::asio::post(executor, [call = std::move(call)]() mutable { call(true); });
        return;
    }
    std::uint64_t next = next_;
    // The executor decides where ready runs, and the slot lets the caller cancel the wait. The
    // predicate refers to locals, so it is valid only until async_wait returns.
    state->waiters->async_wait(boost::asio::bind_cancellation_slot(
                                   slot, boost::asio::bind_executor(executor, std::move(call))),
                               [&] { return state->has_item_for(next); });
}

boost::asio::awaitable<BroadcastItem> BroadcastSubscriber::receive() {
    for (;;) {
        if (auto item = try_receive()) {
            co_return std::move(*item);
        }
        // A wait that ends without a wake-up, such as a cancelled one, is reported as closed.
        if (!co_await wait()) {
            co_return BroadcastItem{BroadcastClosed{}};
        }
    }
}

} // namespace movanith::util
