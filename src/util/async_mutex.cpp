#include "util/async_mutex.hpp"

#include "util/wait_list.hpp"

namespace movanith::util {

namespace detail {

struct AsyncMutexState {
    std::shared_ptr<detail::WaitList> waiters = std::make_shared<detail::WaitList>();
    bool locked = false; // guarded by waiters->mutex
};

} // namespace detail

namespace {

// Hands the lock to the first waiter, who then owns it without a gap, or frees it.
void release(detail::AsyncMutexState& state) {
    detail::WaiterPtr next;
    {
        std::lock_guard lock(state.waiters->mutex);
        next = state.waiters->take_one();
        if (!next) {
            state.locked = false;
        }
    }
    detail::resume_waiter(std::move(next), true);
}

} // namespace

AsyncMutex::Guard::Guard(Guard&& other) noexcept : state_(std::move(other.state_)) {}

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
    if (this != &other) {
        unlock();
        state_ = std::move(other.state_);
    }
    return *this;
}

AsyncMutex::Guard::~Guard() {
    unlock();
}

void AsyncMutex::Guard::unlock() {
    if (state_) {
        release(*state_);
        state_.reset();
    }
}

AsyncMutex::AsyncMutex() : state_(std::make_shared<detail::AsyncMutexState>()) {}

AsyncMutex::~AsyncMutex() {
    std::vector<detail::WaiterPtr> waiting;
    {
        std::lock_guard lock(state_->waiters->mutex);
        waiting = state_->waiters->close();
    }
    detail::resume_waiters(std::move(waiting), false);
}

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
    std::shared_ptr<detail::AsyncMutexState> state = state_;
    // Taken at once only when free; otherwise queued, and a wake-up means the releasing holder
    // has already passed the lock on to us.
    bool owned = co_await state->waiters->wait([&state] {
        if (state->locked) {
            return false;
        }
        state->locked = true;
        return true;
    });
    if (!owned) {
        co_return Guard();
    }
    co_return Guard(std::move(state));
}

AsyncMutex::Guard AsyncMutex::try_lock() {
    std::lock_guard lock(state_->waiters->mutex);
    if (state_->locked) {
        return Guard();
    }
    state_->locked = true;
    return Guard(state_);
}

} // namespace movanith::util
