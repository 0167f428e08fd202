#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace movanith::util {

namespace detail {
struct AsyncMutexState;
}

// A mutual-exclusion lock for coroutines: one holder at a time, waiters served in arrival order.
// Waiting suspends the coroutine, never a thread. Safe to use from several io threads.
// Destroy it before the io_context of any coroutine still waiting on it: those waits are
// completed (with a cancelled result) on their own executors.
class AsyncMutex {
public:
    // Ownership of the lock; releasing it (destruction or unlock()) hands the lock to the longest
    // waiter, if any. An empty guard owns nothing.
    class Guard {
    public:
        Guard() = default;
        Guard(Guard&& other) noexcept;
        Guard& operator=(Guard&& other) noexcept;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard();

        bool owns_lock() const { return state_ != nullptr; }
        explicit operator bool() const { return owns_lock(); }
        void unlock();

    private:
        friend class AsyncMutex;
        explicit Guard(std::shared_ptr<detail::AsyncMutexState> state) : state_(std::move(state)) {}
        std::shared_ptr<detail::AsyncMutexState> state_;
    };

    AsyncMutex();
    ~AsyncMutex();
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    // Waits until the lock is free and this caller is first in line. A cancelled wait (for
    // example the losing side of `lock() || timer`) leaves the line and gives an empty guard.
    boost::asio::awaitable<Guard> lock();

    // Takes the lock only when it is free and nobody waits; an empty guard otherwise.
    Guard try_lock();

private:
    std::shared_ptr<detail::AsyncMutexState> state_;
};

} // namespace movanith::util
