/*
 * Pairs a list of waiting coroutines with one stored permit, both guarded by the list's mutex.
 * notify() hands its wake-up to a waiter or else stores it, and wait() or try_take() uses the
 * stored one up.
 */
#include "util/notifier.hpp"

#include "util/wait_list.hpp"

namespace movanith::util {

struct Notifier::State {
    std::shared_ptr<detail::WaitList> waiters = std::make_shared<detail::WaitList>();
    bool permit = false; // guarded by waiters->mutex
};

Notifier::Notifier() : state_(std::make_shared<State>()) {}

Notifier::~Notifier() {
    std::vector<detail::WaiterPtr> waiting;
    {
        std::lock_guard lock(state_->waiters->mutex);
        waiting = state_->waiters->close();
    }
    // Runs after the lock is released, so resuming waiters never happens with the mutex held.
    detail::resume_waiters(std::move(waiting), false);
}

void Notifier::notify() {
    detail::WaiterPtr first;
    {
        // One lock covers both the search for a waiter and the storing of the permit, so no other
        // holder of the mutex can act between them.
        std::lock_guard lock(state_->waiters->mutex);
        first = state_->waiters->take_one();
        if (!first) {
            state_->permit = true;
        }
    }
    detail::resume_waiter(std::move(first), true);
}

boost::asio::awaitable<bool> Notifier::wait() {
    // Runs when the awaitable is first awaited, so the Notifier must still exist then. Afterwards
    // this reference keeps the list and permit alive even if the Notifier is destroyed during the
    // wait.
    std::shared_ptr<State> state = state_;
    co_return co_await state->waiters->wait([&state] {
        if (!state->permit) {
            return false;
        }
        state->permit = false;
        return true;
    });
}

bool Notifier::try_take() {
    std::lock_guard lock(state_->waiters->mutex);
    bool had = state_->permit;
    state_->permit = false;
    return had;
}

} // namespace movanith::util
