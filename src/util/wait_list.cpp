/*
 * Moves suspended coroutines out of the queue and resumes them through their executors. Removal
 * from the queue under the mutex decides who resumes a waiter, so a wake-up and a cancellation
 * cannot both do it.
 */
#include "util/wait_list.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>

namespace movanith::util::detail {

void resume_waiter(WaiterPtr waiter, bool woken) {
    if (!waiter) {
        return;
    }
    // Copied out first, since the waiter itself moves into the posted task.
    boost::asio::any_io_executor executor = waiter->executor;
    boost::asio::post(executor, [waiter = std::move(waiter), woken]() mutable {
        auto handler = std::move(waiter->handler);
        waiter->executor = {}; // the posted task itself now keeps the executor busy
        std::move(handler)(woken);
    });
}

void resume_waiters(std::vector<WaiterPtr> waiters, bool woken) {
    for (auto& waiter : waiters) {
        resume_waiter(std::move(waiter), woken);
    }
}

WaiterPtr WaitList::take_one() {
    if (queue_.empty()) {
        return nullptr;
    }
    WaiterPtr first = std::move(queue_.front());
    queue_.pop_front();
    return first;
}

std::vector<WaiterPtr> WaitList::take_all() {
    std::vector<WaiterPtr> all(std::make_move_iterator(queue_.begin()),
                               std::make_move_iterator(queue_.end()));
    // Moving out leaves null pointers behind, which must not stay queued.
    queue_.clear();
    return all;
}

std::vector<WaiterPtr> WaitList::close() {
    closed_ = true;
    return take_all();
}

void WaitList::Canceller::operator()(boost::asio::cancellation_type) const {
    // Every kind of cancellation is honoured: a queued waiter has not taken anything yet.
    auto self = list.lock();
    auto target = waiter.lock();
    if (self && target) {
        self->cancel(target);
    }
}

void WaitList::cancel(const WaiterPtr& waiter) {
    {
        std::lock_guard lock(mutex);
        // Waiters are matched by pointer identity.
        auto it = std::find(queue_.begin(), queue_.end(), waiter);
        if (it == queue_.end()) {
            return; // already woken: the wake-up stands
        }
        queue_.erase(it);
    }
    resume_waiter(waiter, false);
}

} // namespace movanith::util::detail
