#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <utility>

namespace movanith::util {

namespace detail {
struct TriggerState;
}

// The sending half of a one-shot signal that carries no value. Firing it, or dropping it
// unfired, completes every wait of its receivers, present and future.
// Fire or drop it before the io_context of its waiting coroutines is destroyed.
class TriggerSender {
public:
    TriggerSender() = default;
    TriggerSender(TriggerSender&&) noexcept = default;
    TriggerSender& operator=(TriggerSender&& other) noexcept;
    TriggerSender(const TriggerSender&) = delete;
    TriggerSender& operator=(const TriggerSender&) = delete;
    ~TriggerSender();

    // Fires once; later calls do nothing. False when no receiver is left to hear it.
    bool fire();

private:
    friend std::pair<TriggerSender, class TriggerReceiver> make_trigger();
    explicit TriggerSender(std::shared_ptr<detail::TriggerState> state)
        : state_(std::move(state)) {}
    std::shared_ptr<detail::TriggerState> state_;
};

// The receiving half; it may be copied, every copy sees the same signal.
class TriggerReceiver {
public:
    TriggerReceiver() = default;
    TriggerReceiver(const TriggerReceiver& other);
    TriggerReceiver& operator=(const TriggerReceiver& other);
    TriggerReceiver(TriggerReceiver&& other) noexcept;
    TriggerReceiver& operator=(TriggerReceiver&& other) noexcept;
    ~TriggerReceiver();

    // True once the sender fired or was dropped.
    bool fired() const;

    // Completes with true when the signal comes (at once if it came already), with false when
    // the wait is cancelled. A default-made receiver has no sender and counts as fired.
    boost::asio::awaitable<bool> wait() const;

private:
    friend std::pair<TriggerSender, TriggerReceiver> make_trigger();
    explicit TriggerReceiver(std::shared_ptr<detail::TriggerState> state);
    std::shared_ptr<detail::TriggerState> state_;
};

std::pair<TriggerSender, TriggerReceiver> make_trigger();

} // namespace movanith::util
