/*
 * Tests the coroutine primitives: mutex, notifier, broadcast, trigger and run_blocking. Tests with
 * a coroutine body go through run_coroutine, which drives an io_context on a chosen number of
 * threads and fails on a hang; the others call the primitives directly or poll the context by
 * hand. Waits are often raced against a timer with `||`, where index 0 means that the wait
 * finished and index 1 that the timer did. Spawned coroutines refer to the test's locals, so the
 * bodies wait for them before returning.
 */
#include "util/async_mutex.hpp"
#include "util/broadcast.hpp"
#include "util/notifier.hpp"
#include "util/run_blocking.hpp"
#include "util/trigger.hpp"

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using movanith::util::AsyncMutex;
using movanith::util::Broadcast;
using movanith::util::BroadcastClosed;
using movanith::util::BroadcastItem;
using movanith::util::BroadcastLagged;
using movanith::util::BroadcastMessage;
using movanith::util::Notifier;

// gtest's ASSERT_* return from the function, which a coroutine cannot do.
#define CO_ASSERT_TRUE(condition)                                                                  \
    if (!(condition)) {                                                                            \
        ADD_FAILURE() << "expected: " #condition;                                                  \
        co_return;                                                                                 \
    }

namespace {

// Runs `body` as a coroutine on `io` with `threads` io threads until it and everything it spawned
// is done; a test that hangs fails after a generous deadline instead of blocking the suite.
void run_coroutine(asio::io_context& io, int threads, std::function<asio::awaitable<void>()> body) {
    // Its pending wait counts as work and would keep run() going for the full 20 seconds, so the
    // completion handler below cancels it as soon as the body ends.
    asio::steady_timer watchdog(io, 20s);
    std::exception_ptr failure;
    std::atomic<bool> finished{false};
    // `body` stays alive as this function's parameter until run() returns. That matters because a
    // lambda coroutine reads its captures from the lambda object, not from its own frame.
    asio::co_spawn(io, body(), [&](std::exception_ptr e) {
        failure = e;
        finished = true;
        watchdog.cancel();
    });
    watchdog.async_wait([&](boost::system::error_code ec) {
        // Cancelling also calls this handler, with an error; only a real expiry stops the context.
        if (!ec) {
            io.stop();
        }
    });
    std::vector<std::thread> pool;
    // Starts at 1 because the calling thread is one of the io threads: 3 means two more here.
    for (int i = 1; i < threads; ++i) {
        pool.emplace_back([&io] { io.run(); });
    }
    io.run();
    // After the joins no handler is running, so `failure` and the test's plain variables can be
    // read without a lock.
    for (auto& t : pool) {
        t.join();
    }
    ASSERT_TRUE(finished) << "coroutine did not finish in time";
    if (failure) {
        // Rethrown on the test's own thread, where gtest catches it and reports it; thrown out of
        // an io thread it would end the process.
        std::rethrow_exception(failure);
    }
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds delay) {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> yield_once() {
    // Posting puts the coroutine behind the handlers already queued, so with one io thread those
    // run before it resumes.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

BroadcastMessage text(std::string value) {
    return std::make_shared<const std::string>(std::move(value));
}

// Nothing there, a lag and a close all give the same placeholder, so comparing with an expected
// text fails instead of throwing.
std::string message_of(const std::optional<BroadcastItem>& item) {
    if (!item || !std::holds_alternative<BroadcastMessage>(*item)) {
        return "<no message>";
    }
    return *std::get<BroadcastMessage>(*item);
}

} // namespace

TEST(AsyncMutex, WaitersAreServedInArrivalOrder) {
    asio::io_context io;
    AsyncMutex mutex;
    std::vector<int> order;
    run_coroutine(io, 1, [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        // Held while the six waiters line up, so that the order they are served in is the mutex's
        // doing and not the scheduler's.
        auto held = co_await mutex.lock();
        EXPECT_TRUE(held.owns_lock());
        int done = 0;
        for (int i = 0; i < 6; ++i) {
            asio::co_spawn(
                ex,
                [&, i]() -> asio::awaitable<void> {
                    auto guard = co_await mutex.lock();
                    order.push_back(i);
                    co_await yield_once(); // hold it across a suspension
                    ++done;
                },
                asio::detached);
            co_await yield_once(); // let waiter i queue before waiter i + 1 arrives
        }
        EXPECT_TRUE(order.empty());
        // A try_lock must fail while the lock is held, and the empty guard it returns must not
        // release anything.
        EXPECT_FALSE(mutex.try_lock().owns_lock());
        held.unlock();
        // `done` lives in this coroutine's frame, so the body must outlast the six that count on
        // it. A plain int is enough with one io thread.
        while (done < 6) {
            co_await yield_once();
        }
    });
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    // Succeeds only if the last waiter's guard gave the lock back.
    EXPECT_TRUE(mutex.try_lock().owns_lock());
}

TEST(AsyncMutex, ExcludesUnderContentionFromSeveralThreads) {
    asio::io_context io;
    AsyncMutex mutex;
    std::atomic<int> inside{0};
    std::atomic<int> max_inside{0};
    long counter = 0; // touched only under the lock
    constexpr int tasks = 64;
    constexpr int rounds = 50;
    run_coroutine(io, 4, [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        std::atomic<int> finished{0};
        for (int t = 0; t < tasks; ++t) {
            asio::co_spawn(
                ex,
                [&]() -> asio::awaitable<void> {
                    for (int r = 0; r < rounds; ++r) {
                        auto guard = co_await mutex.lock();
                        int now = ++inside;
                        int seen = max_inside.load();
                        // Raises the maximum to `now` unless another thread has already stored
                        // more. A failed exchange reloads `seen`, so the comparison is made again
                        // with the current value.
                        while (now > seen && !max_inside.compare_exchange_weak(seen, now)) {
                        }
                        // The read and the write are split by a suspension on purpose. If two
                        // coroutines were inside at once, both could read 7 and both write 8, and
                        // an increment would be lost.
                        long before = counter;
                        co_await yield_once();
                        counter = before + 1;
                        --inside;
                    }
                    // The last use of `finished`, which lives in the outer frame; the outer loop
                    // returns only after 64 of these.
                    ++finished;
                },
                asio::detached);
        }
        while (finished < tasks) {
            co_await sleep_for(1ms);
        }
    });
    // 64 tasks of 50 rounds make 3200; anything less means that an update was overwritten.
    EXPECT_EQ(counter, long{tasks} * rounds);
    EXPECT_EQ(max_inside.load(), 1);
}

TEST(AsyncMutex, CancelledWaitLeavesTheLineAndTheLockUsable) {
    asio::io_context io;
    AsyncMutex mutex;
    run_coroutine(io, 2, [&]() -> asio::awaitable<void> {
        auto held = co_await mutex.lock();
        // When the timer wins, `||` cancels the lock wait and lets it end before going on, so the
        // abandoned waiter should be out of the line by the next statement.
        auto raced = co_await (mutex.lock() || sleep_for(20ms));
        EXPECT_EQ(raced.index(), 1u); // the timer won; the lock was never granted
        held.unlock();
        // If the cancelled waiter were still queued, the unlock above would hand the lock to
        // nobody and this would hang until the watchdog.
        auto again = co_await mutex.lock();
        EXPECT_TRUE(again.owns_lock());
        again.unlock();
        EXPECT_TRUE(mutex.try_lock().owns_lock());
    });
}

TEST(Notifier, KeepsOnePermitGivenWhileNobodyWaits) {
    asio::io_context io;
    Notifier notifier;
    run_coroutine(io, 1, [&]() -> asio::awaitable<void> {
        notifier.notify();
        notifier.notify(); // still one permit
        // The permit is already there, so the 2 seconds only bound a failure: a lost permit shows
        // up as index 1 rather than as a hang.
        auto first = co_await (notifier.wait() || sleep_for(2s));
        CO_ASSERT_TRUE(first.index() == 0u);
        EXPECT_TRUE(std::get<0>(first));
        // The first wait used up the permit, so this one has nothing to take and the timer must
        // win.
        auto second = co_await (notifier.wait() || sleep_for(30ms));
        EXPECT_EQ(second.index(), 1u); // no second permit was kept
        EXPECT_FALSE(notifier.try_take());
    });
}

TEST(Notifier, WakesAWaiterAndLosesNoWakeUpUnderContention) {
    asio::io_context io;
    Notifier notifier;
    std::atomic<int> produced{0};
    constexpr int producers = 4;
    constexpr int per_producer = 2000;
    int wakes = 0;
    run_coroutine(io, 3, [&]() -> asio::awaitable<void> {
        std::vector<std::thread> threads;
        for (int p = 0; p < producers; ++p) {
            // Real threads rather than coroutines, so that notify() is called from outside the
            // io_context while the wait is being set up.
            threads.emplace_back([&] {
                for (int i = 0; i < per_producer; ++i) {
                    ++produced;
                    notifier.notify();
                }
            });
        }
        // Every increment is followed by a notify, so a wait begun before the last increment is
        // seen always ends: the first one unconditionally (the producers may all have finished
        // already, leaving the one permit), the others while work is missing.
        do {
            EXPECT_TRUE(co_await notifier.wait());
            ++wakes;
        } while (produced.load() < producers * per_producer);
        // Joining blocks an io thread, but only briefly: the count has reached 8000, so a producer
        // has at most its last notify left to do.
        for (auto& t : threads) {
            t.join();
        }
    });
    EXPECT_EQ(produced.load(), producers * per_producer);
    // Only a lower bound can be checked, since notifies that arrive while nobody waits merge into
    // one permit: 8000 of them may cause a single wake.
    EXPECT_GE(wakes, 1);
}

// Publishing 300 texts into room for 256 pushes out the first 44, so the reader is told 44 once
// and then gets 44 to 299 without a gap.
TEST(Broadcast, StalledSubscriberLearnsHowManyItDroppedThenReadsTheOldestRetained) {
    Broadcast bus(256);
    auto sub = bus.subscribe();
    for (int i = 0; i < 300; ++i) {
        // publish() returns the number of subscribers, which stays 1 although this one reads
        // nothing.
        EXPECT_EQ(bus.publish(text(std::to_string(i))), 1u);
    }
    auto lag = sub.try_receive();
    ASSERT_TRUE(lag && std::holds_alternative<BroadcastLagged>(*lag));
    EXPECT_EQ(std::get<BroadcastLagged>(*lag).dropped, 44u);
    for (int i = 44; i < 300; ++i) {
        ASSERT_EQ(message_of(sub.try_receive()), std::to_string(i));
    }
    // The lag report is not repeated, and after the queue is drained the subscriber goes on as
    // usual.
    EXPECT_FALSE(sub.try_receive().has_value());
    bus.publish(text("after"));
    EXPECT_EQ(message_of(sub.try_receive()), "after");
}

TEST(Broadcast, SubscribersShareEachTextInPublishingOrder) {
    Broadcast bus(256);
    // With no subscriber the text reaches nobody, and those who join later must not find it.
    EXPECT_EQ(bus.publish(text("before anyone")), 0u);
    auto a = bus.subscribe();
    auto b = bus.subscribe();
    EXPECT_EQ(bus.subscriber_count(), 2u);
    auto one = text("one");
    bus.publish(one);
    bus.publish(text("two"));
    // Each subscriber has its own position: `a` reading both texts takes nothing from `b`.
    for (auto* sub : {&a, &b}) {
        auto first = sub->try_receive();
        ASSERT_TRUE(first && std::holds_alternative<BroadcastMessage>(*first));
        EXPECT_EQ(std::get<BroadcastMessage>(*first).get(), one.get()); // the same text, not a copy
        EXPECT_EQ(message_of(sub->try_receive()), "two");
        EXPECT_FALSE(sub->try_receive().has_value());
    }
    {
        auto late = bus.subscribe();
        EXPECT_FALSE(late.try_receive().has_value()); // sees nothing published before it came
    }
    // `late` has left its scope, and leaving must take it off the count again.
    EXPECT_EQ(bus.subscriber_count(), 2u);
}

TEST(Broadcast, ClosingDeliversWhatIsHeldThenClosed) {
    auto bus = std::make_unique<Broadcast>(4);
    auto sub = bus->subscribe();
    bus->publish(text("last"));
    // Destroys the bus while the subscriber lives on; the text it had not read must survive that.
    bus.reset();
    EXPECT_EQ(message_of(sub.try_receive()), "last");
    auto closed = sub.try_receive();
    ASSERT_TRUE(closed.has_value());
    EXPECT_TRUE(std::holds_alternative<BroadcastClosed>(*closed));
}

TEST(Broadcast, WaitRacingATimerLosesNoMessage) {
    asio::io_context io;
    Broadcast bus(256);
    auto sub = bus.subscribe();
    std::vector<std::string> got;
    run_coroutine(io, 2, [&]() -> asio::awaitable<void> {
        // With nothing published the timer wins. The cancelled wait must leave the subscriber
        // usable, as the rest of the test depends on it.
        auto idle = co_await (sub.wait() || sleep_for(20ms));
        EXPECT_EQ(idle.index(), 1u);
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(
            ex,
            [&]() -> asio::awaitable<void> {
                co_await sleep_for(10ms);
                bus.publish(text("a"));
                bus.publish(text("b"));
                co_return;
            },
            asio::detached);
        while (got.size() < 2) {
            // wait() only says that something may be there and takes nothing out, so losing the
            // race to the 1 ms timer cannot swallow a message. A receive() cancelled at the wrong
            // moment could.
            co_await (sub.wait() || sleep_for(1ms));
            // Drained in a loop because one wake may stand for both messages.
            while (auto item = sub.try_receive()) {
                got.push_back(message_of(item));
            }
        }
    });
    EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
}

TEST(Broadcast, NotifyCallsBackOnceOnItsExecutorAndACancelledOneHoldsNothing) {
    asio::io_context io;
    auto bus = std::make_unique<Broadcast>(8);
    auto sub = bus->subscribe();
    std::vector<bool> calls;
    // Gets true when there is something to look at and false when the notify was cancelled; the
    // vector shows how often it was called and in what order.
    auto record = [&calls](bool woken) { calls.push_back(woken); };

    sub.notify(io.get_executor(), {}, record);
    // poll() runs only what is ready and returns, so nothing here can block.
    io.poll();
    EXPECT_TRUE(calls.empty()) << "nothing published yet";
    bus->publish(text("a"));
    EXPECT_TRUE(calls.empty()) << "called on its executor, not inside publish";
    // Works without a restart because the pending notify counts as work, which kept the first poll
    // from stopping the context.
    io.poll();
    EXPECT_EQ(calls, std::vector<bool>{true});

    // "a" is still unread: the next notify answers at once.
    io.restart();
    sub.notify(io.get_executor(), {}, record);
    io.poll();
    EXPECT_EQ(calls, (std::vector<bool>{true, true}));
    EXPECT_EQ(message_of(sub.try_receive()), "a");

    // Cancelled: false once; later messages do not call it, nor does it keep the runtime busy.
    io.restart();
    asio::cancellation_signal cancel;
    sub.notify(io.get_executor(), cancel.slot(), record);
    // The context was restarted just before because it stops once it runs out of work, and a
    // stopped one would not run the handler this queues.
    cancel.emit(asio::cancellation_type::terminal);
    io.poll();
    EXPECT_EQ(calls, (std::vector<bool>{true, true, false}));
    EXPECT_TRUE(io.stopped()) << "the cancelled notify still counts as work";
    bus->publish(text("b"));
    // Without the restart poll() would return at once, and the check that "b" called nobody would
    // prove nothing.
    io.restart();
    io.poll();
    EXPECT_EQ(calls.size(), 3u);

    // The bus going away wakes a pending notify: try_receive() then answers.
    EXPECT_EQ(message_of(sub.try_receive()), "b");
    io.restart();
    sub.notify(io.get_executor(), {}, record);
    // Reported as true, unlike a cancellation: the close is something for try_receive() to return.
    bus.reset();
    io.poll();
    EXPECT_EQ(calls, (std::vector<bool>{true, true, false, true}));
    auto closed = sub.try_receive();
    EXPECT_TRUE(closed && std::holds_alternative<BroadcastClosed>(*closed));
}

TEST(Broadcast, PublishersOnSeveralThreadsReachAWaitingSubscriberInOrder) {
    asio::io_context io;
    constexpr int publishers = 3;
    constexpr int per_publisher = 1000;
    // Room for all 3000 messages, so even a reader that gets no turn until the end cannot lag; a
    // lag would then be a real error.
    Broadcast bus(publishers * per_publisher);
    auto sub = bus.subscribe();
    std::vector<int> last_seen(publishers, -1);
    int received = 0;
    bool in_order = true;
    run_coroutine(io, 3, [&]() -> asio::awaitable<void> {
        std::vector<std::thread> threads;
        for (int p = 0; p < publishers; ++p) {
            threads.emplace_back([&bus, p] {
                for (int i = 0; i < per_publisher; ++i) {
                    bus.publish(text(std::to_string(p) + ":" + std::to_string(i)));
                }
            });
        }
        while (received < publishers * per_publisher) {
            auto item = co_await sub.receive();
            if (!std::holds_alternative<BroadcastMessage>(item)) {
                ADD_FAILURE() << "unexpected lag or close";
                // Leaves the loop, not the coroutine: the threads below must still be joined, as
                // destroying a joinable std::thread ends the process.
                break;
            }
            const std::string& m = *std::get<BroadcastMessage>(item);
            // "2:17" gives publisher 2 and number 17. Reading one digit limits the test to ten
            // publishers.
            int p = m[0] - '0';
            int i = std::stoi(m.substr(2));
            // Order is promised only within one publisher, so each has its own last number. It
            // starts at -1, which makes 0 the expected first; a gap or a repeat turns the flag
            // false for good.
            in_order = in_order && i == last_seen[p] + 1;
            last_seen[p] = i;
            ++received;
        }
        for (auto& t : threads) {
            t.join();
        }
    });
    EXPECT_TRUE(in_order);
    EXPECT_EQ(received, publishers * per_publisher);
}

TEST(Broadcast, SlowSubscriberNeverHoldsUpAPublisher) {
    Broadcast bus(256);
    auto stalled = bus.subscribe();
    std::thread publisher([&bus] {
        for (int i = 0; i < 100000; ++i) {
            bus.publish(text("x"));
        }
    });
    publisher.join(); // finishing at all is the point: nobody read a single message
    // Only the newest 256 are kept, so the reader is told of 99744 dropped in a single report.
    auto lag = stalled.try_receive();
    ASSERT_TRUE(lag && std::holds_alternative<BroadcastLagged>(*lag));
    EXPECT_EQ(std::get<BroadcastLagged>(*lag).dropped, 100000u - 256u);
}

TEST(Trigger, FiringWakesEveryWaiterAndLaterWaitsReturnAtOnce) {
    asio::io_context io;
    auto [sender, receiver] = movanith::util::make_trigger();
    std::atomic<int> woken{0};
    run_coroutine(io, 3, [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        for (int i = 0; i < 5; ++i) {
            asio::co_spawn(
                ex,
                [&, copy = receiver]() -> asio::awaitable<void> {
                    // Each coroutine waits on its own copy of the receiver, so firing has to reach
                    // the copies too.
                    if (co_await copy.wait()) {
                        ++woken;
                    }
                },
                asio::detached);
        }
        // Gives the five time to start waiting and shows that nothing completes before the trigger
        // fires.
        auto early = co_await (receiver.wait() || sleep_for(20ms));
        EXPECT_EQ(early.index(), 1u);
        EXPECT_FALSE(receiver.fired());
        // True because receivers still exist; the next test shows false when there are none.
        EXPECT_TRUE(sender.fire());
        EXPECT_TRUE(receiver.fired());
        // This wait begins after the firing, so it must see the stored state rather than a
        // wake-up.
        EXPECT_TRUE(co_await receiver.wait());
        while (woken < 5) {
            co_await sleep_for(1ms);
        }
    });
    EXPECT_EQ(woken.load(), 5);
}

TEST(Trigger, DroppingTheSenderCompletesTheWait) {
    asio::io_context io;
    run_coroutine(io, 1, [&]() -> asio::awaitable<void> {
        auto [sender, receiver] = movanith::util::make_trigger();
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(
            ex,
            [s = std::move(sender)]() mutable -> asio::awaitable<void> {
                co_await sleep_for(5ms);
                // Moved into a local that dies at the end of this coroutine, so the sender goes
                // away without fire() having been called. The wait below must end all the same,
                // with true.
                auto dropped = std::move(s);
            },
            asio::detached);
        EXPECT_TRUE(co_await receiver.wait());
    });
    auto [sender, receiver] = movanith::util::make_trigger();
    { auto gone = std::move(receiver); }
    // The only receiver was destroyed in the block above, so the return value tells the sender
    // that nobody was reached.
    EXPECT_FALSE(sender.fire()); // nobody listens any more; firing is still harmless
}

TEST(RunBlocking, RunsOnThePoolAndResumesOnTheCallersExecutor) {
    asio::io_context io;
    asio::thread_pool pool(2);
    run_coroutine(io, 2, [&]() -> asio::awaitable<void> {
        // Returns the id of the thread that did the work, which is compared below with the thread
        // the coroutine resumed on.
        auto value =
            co_await movanith::util::run_blocking(pool, [] { return std::this_thread::get_id(); });
        // Needed before `*value` below; stopping here ends the coroutine cleanly instead of
        // reading a result that is not there.
        CO_ASSERT_TRUE(value.has_value());
        EXPECT_TRUE(io.get_executor().running_in_this_thread());
        EXPECT_NE(*value, std::this_thread::get_id());

        auto status = co_await movanith::util::run_blocking(pool, [] {});
        EXPECT_TRUE(status.has_value());

        // The exception does not leave the pool thread: it comes back as an error carrying its
        // message.
        auto thrown = co_await movanith::util::run_blocking(
            pool, []() -> int { throw std::runtime_error("boom"); });
        CO_ASSERT_TRUE(!thrown.has_value());
        EXPECT_EQ(thrown.error().message, "boom");

        // A failure of the work itself stays apart from a failure to run it.
        auto nested = co_await movanith::util::run_blocking(
            pool, []() -> movanith::util::Result<int> { return movanith::util::fail("no"); });
        // The outer result says that the work ran, the inner one what it returned, so the outer
        // succeeds although the inner failed.
        CO_ASSERT_TRUE(nested.has_value());
        CO_ASSERT_TRUE(!nested->has_value());
        EXPECT_EQ(nested->error().message, "no");
    });
    pool.join();
}

TEST(RunBlocking, ManyCoroutinesFromSeveralThreadsAllGetTheirOwnResult) {
    asio::io_context io;
    asio::thread_pool pool(3);
    std::atomic<int> correct{0};
    run_coroutine(io, 3, [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        std::atomic<int> finished{0};
        for (int i = 0; i < 200; ++i) {
            asio::co_spawn(
                ex,
                [&, i]() -> asio::awaitable<void> {
                    // The result depends on `i`, so one delivered to the wrong coroutine is
                    // noticed: 7 must get 14.
                    auto r = co_await movanith::util::run_blocking(pool, [i] { return i * 2; });
                    // Checks the thread as well, since a coroutine resumed on a pool thread would
                    // otherwise pass with the right number.
                    if (r && *r == i * 2 && io.get_executor().running_in_this_thread()) {
                        ++correct;
                    }
                    ++finished;
                },
                asio::detached);
        }
        // `finished` is in this frame, so the body stays until the last of the 200 has counted
        // itself, whether its result was right or not.
        while (finished < 200) {
            co_await sleep_for(1ms);
        }
    });
    pool.join();
    EXPECT_EQ(correct.load(), 200);
}
