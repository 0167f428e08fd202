/*
 * Implements a one-shot signal shared by one sender and any number of receivers. Both halves hold
 * the same TriggerState, whose WaitList supplies the queue of suspended coroutines and the mutex
 * guarding the fired flag. Firing, destroying or overwriting a sender leads to fire_state, which
 * acts only the first time.
 */
#include "util/trigger.hpp"

#include "util/wait_list.hpp"

#include <atomic>

namespace movanith::util {

namespace detail {

struct TriggerState {
    std::shared_ptr<WaitList> waiters = std::make_shared<WaitList>();
    bool fired = false; // guarded by waiters->mutex
    std::atomic<int> receivers{0};
};

namespace {

void fire_state(TriggerState& state) {
    std::vector<WaiterPtr> waiting;
    {
        std::lock_guard lock(state.waiters->mutex);
        if (state.fired) {
            return;
        }
        state.fired = true;
        // The flag and the queue change under one lock, so a wait either sees fired or is in the
        // list taken here.
        waiting = state.waiters->take_all();
    }
    resume_waiters(std::move(waiting), true);
}

} // namespace

} // namespace detail

TriggerSender& TriggerSender::operator=(TriggerSender&& other) noexcept {
    if (this != &other) {
        // The trigger being replaced has lost its sender, so its waiters must be released first.
        if (state_) {
            detail::fire_state(*state_);
        }
        state_ = std::move(other.state_);
    }
    return *this;
}

TriggerSender::~TriggerSender() {
    if (state_) {
        detail::fire_state(*state_);
    }
}

bool TriggerSender::fire() {
    if (!state_) {
        return false;
    }
    // Read before firing, because resumed coroutines may drop their receivers at once.
    bool heard = state_->receivers.load() > 0;
    detail::fire_state(*state_);
    return heard;
}

TriggerReceiver::TriggerReceiver(std::shared_ptr<detail::TriggerState> state)
    : state_(std::move(state)) {
    if (state_) {
        ++state_->receivers;
    }
}

TriggerReceiver::TriggerReceiver(const TriggerReceiver& other) : TriggerReceiver(other.state_) {}

TriggerReceiver& TriggerReceiver::operator=(const TriggerReceiver& other) {
    if (this != &other) {
        // The copy adds its own count, which the move assignment then hands over while releasing
        // the old one.
        TriggerReceiver copy(other);
        *this = std::move(copy);
    }
    return *this;
}

// The count moves along with the pointer; other is left null, so its destructor subtracts nothing.
TriggerReceiver::TriggerReceiver(TriggerReceiver&& other) noexcept
    : state_(std::move(other.state_)) {}

TriggerReceiver& TriggerReceiver::operator=(TriggerReceiver&& other) noexcept {
    if (this != &other) {
        if (state_) {
            --state_->receivers;
        }
        state_ = std::move(other.state_);
    }
    return *this;
}

TriggerReceiver::~TriggerReceiver() {
    if (state_) {
        --state_->receivers;
    }
}

bool TriggerReceiver::fired() const {
    if (!state_) {
        return true;
    }
    std::lock_guard lock(state_->waiters->mutex);
    return state_->fired;
}

boost::asio::awaitable<bool> TriggerReceiver::wait() const {
    // Keeps the state alive while suspended, even if this receiver is destroyed meanwhile.
    std::shared_ptr<detail::TriggerState> state = state_;
    if (!state) {
        co_return true;
    }
    co_return co_await state->waiters->wait([&state] { return state->fired; });
}

std::pair<TriggerSender, TriggerReceiver> make_trigger() {
    auto state = std::make_shared<detail::TriggerState>();
    return {TriggerSender(state), TriggerReceiver(state)};
}

} // namespace movanith::util
