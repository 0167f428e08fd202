/*
 * Checks what the cast hub shares between operations: the device table, the cast state with its
 * snapshots, and the lock that puts operations in line. The first two tests call a hub directly.
 * The other two run coroutines on a single-threaded io_context, where a coroutine gives way only
 * at a co_await and the order of steps is therefore repeatable.
 */
#include "cast/hub.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <vector>

namespace asio = boost::asio;
using namespace movanith;

namespace {

cast::CastDevice device(std::string id, std::string name) {
    return {std::move(id),   std::move(name),    cast::CastProtocol::Chromecast,
            "10.0.0.5:8009", {true, true, true}, true};
}

// Posts the rest of the coroutine to the back of the executor's queue, so handlers that are
// already waiting there run first.
asio::awaitable<void> yield_once() {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

} // namespace

TEST(CastHub, StartsEmptyWithTheInitialState) {
    cast::CastHub hub;
    EXPECT_TRUE(lock_device_table(hub)->empty());
    EXPECT_EQ(hub.session_counter.load(), 0u);
    EXPECT_EQ(cast_state_snapshot(hub), cast::initial_cast_state());
    EXPECT_FALSE(hub.poller_wake.try_take());
    EXPECT_TRUE(hub.operation_lock.try_lock().owns_lock());
}

TEST(CastHub, FindsDevicesByExactIdOnly) {
    cast::CastHub hub;
    {
        // The guard lives only in this block, so the table is unlocked again before the lookups.
        auto table = lock_device_table(hub);
        (*table)["Cast-Living"] = device("Cast-Living", "Living room");
    }
    auto found = find_cast_device(hub, "Cast-Living");
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->name, "Living room");

    auto other_case = find_cast_device(hub, "cast-living");
    ASSERT_FALSE(other_case.has_value());
    EXPECT_EQ(other_case.error(), cast::CastError::device_not_found("cast-living"));
}

TEST(CastHub, SnapshotIsACopyTakenWithoutTheOperationLock) {
    asio::io_context io;
    cast::CastHub hub;
    bool done = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto operation = co_await cast::lock_cast_hub(hub);
            {
                // The state guard ends with this block while the operation guard stays held, which
                // leaves the snapshot below to meet only the operation lock.
                auto state = cast::lock_cast_state(hub);
                state->movie_id = 9;
                state->playing = true;
            }
            // Taken while another operation holds the hub: answers at once.
            cast::CastState snapshot = cast::cast_state_snapshot(hub);
            EXPECT_EQ(snapshot.movie_id, 9);
            snapshot.title = "changed copy";
            EXPECT_FALSE(cast::cast_state_snapshot(hub).title.has_value());
            done = true;
        },
        asio::detached);
    io.run();
    // A detached coroutine drops its exceptions, and run() returns without telling whether it
    // finished; the flag shows that the last line was reached.
    EXPECT_TRUE(done);
}

TEST(CastHub, OperationsTakeTheHubInArrivalOrder) {
    asio::io_context io;
    cast::CastHub hub;
    std::vector<int> order;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            // Held until the outer coroutine ends, so all eight operations find the hub taken and
            // have to queue.
            auto first = co_await cast::lock_cast_hub(hub);
            auto ex = co_await asio::this_coro::executor;
            for (int i = 0; i < 8; ++i) {
                asio::co_spawn(
                    ex,
                    [&, i]() -> asio::awaitable<void> {
                        auto guard = co_await cast::lock_cast_hub(hub);
                        order.push_back(i);
                        // Gives way while still holding the guard, so the next waiter would get in
                        // early if the lock did not keep it out.
                        co_await yield_once();
                    },
                    asio::detached);
                co_await yield_once(); // waiter i queues before waiter i + 1 starts
            }
        },
        asio::detached);
    io.run();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
}
