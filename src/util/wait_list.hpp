#pragma once

// Internal to the async primitives of this folder; include it only from their .cpp files.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <list>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace movanith::util::detail {

// One suspended coroutine. It is resumed exactly once: with true when woken, false when its wait
// was cancelled or the list was closed.
struct Waiter {
    boost::asio::any_io_executor executor; // tracks outstanding work while suspended
    boost::asio::any_completion_handler<void(bool)> handler;
};

using WaiterPtr = std::shared_ptr<Waiter>;

// Resumes a waiter on its own executor, never inline: callers may still be inside their own
// locks' scopes and must not run someone else's coroutine on their stack.
void resume_waiter(WaiterPtr waiter, bool woken);
void resume_waiters(std::vector<WaiterPtr> waiters, bool woken);

// The FIFO queue of coroutines waiting on one primitive. `mutex` guards the primitive's own state
// too, so that checking that state and queueing a waiter are one step and no wake-up is lost.
// Waiters are removed under the mutex and resumed after it is released.
class WaitList : public std::enable_shared_from_this<WaitList> {
public:
    std::mutex mutex;

    // Suspends the calling coroutine until it is woken or its wait is cancelled. `ready` runs under
    // `mutex`, before suspending and once more while queueing; when it answers true the wait ends
    // at once with true. A cancelled wait leaves the queue and answers false.
    template <class Ready> boost::asio::awaitable<bool> wait(Ready ready) {
        {
            std::lock_guard lock(mutex);
            if (closed_ || ready()) {
                co_return !closed_;
            }
        }
        // A named initiation: g++ 12 destroys lambda temporaries of a co_await expression twice.
        Initiation<Ready> initiation{this, &ready};
        co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                       void(bool)>(initiation,
                                                                   boost::asio::use_awaitable);
    }

    // The callback form of wait(): `handler` is called on its associated executor with true once
    // woken (at once when `ready` answers true), false when cancelled through its associated slot
    // or when the list was closed.
    template <class Handler, class Ready> void async_wait(Handler handler, Ready ready) {
        enqueue(std::move(handler), ready);
    }

    // With `mutex` held: takes the first waiter (nullptr when none) or every waiter out of the
    // queue. Resume them after releasing the mutex.
    WaiterPtr take_one();
    std::vector<WaiterPtr> take_all();

    // With `mutex` held: every later wait answers false at once; returns the waiters to resume
    // with false.
    std::vector<WaiterPtr> close();

private:
    template <class Ready> struct Initiation {
        WaitList* list;
        Ready* ready;
        template <class Handler> void operator()(Handler handler) const {
            list->enqueue(std::move(handler), *ready);
        }
    };

    struct Canceller {
        std::weak_ptr<WaitList> list;
        std::weak_ptr<Waiter> waiter;
        void operator()(boost::asio::cancellation_type) const;
    };

    template <class Handler, class Ready> void enqueue(Handler handler, Ready& ready) {
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        auto executor = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                            boost::asio::execution::outstanding_work.tracked);
        // Built in one go: any_completion_handler's move assignment is broken in Boost 1.81.
        auto waiter = std::make_shared<Waiter>(Waiter{std::move(executor), std::move(handler)});
        bool now = false;
        bool woken = false;
        {
            std::lock_guard lock(mutex);
            if (closed_ || ready()) {
                now = true;
                woken = !closed_;
            } else {
                if (slot.is_connected()) {
                    slot.template emplace<Canceller>(
                        Canceller{weak_from_this(), std::weak_ptr<Waiter>(waiter)});
                }
                queue_.push_back(waiter);
            }
        }
        if (now) {
            resume_waiter(std::move(waiter), woken);
        }
    }

    void cancel(const WaiterPtr& waiter);

    std::list<WaiterPtr> queue_;
    bool closed_ = false;
};

} // namespace movanith::util::detail
