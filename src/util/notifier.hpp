#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace movanith::util {

namespace detail {
class WaitList;
}

// A wake-up with at most one stored permit. notify() wakes the longest waiter; when nobody waits
// it keeps one permit, and the next wait() takes it and returns at once. Further notifications
// while a permit is stored change nothing. Safe to use from any thread.
// Destroy it before the io_context of any coroutine still waiting on it: those waits are
// completed (with a cancelled result) on their own executors.
class Notifier {
public:
    Notifier();
    ~Notifier();
    Notifier(const Notifier&) = delete;
    Notifier& operator=(const Notifier&) = delete;

    void notify();

    // True when woken (or a stored permit was taken); false when the wait was cancelled, as the
    // losing side of `wait() || timer`. A permit taken by a wait that then loses such a race is
    // spent.
    boost::asio::awaitable<bool> wait();

    // Takes a stored permit without waiting.
    bool try_take();

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace movanith::util
