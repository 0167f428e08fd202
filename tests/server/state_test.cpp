/*
 * Checks the cached list of allowed media folders and the record of the running server by calling
 * their functions directly, without a server. The roots fixture opens a database in a temporary
 * folder and gives the cache a clock that moves only by hand, so the age limit can be tested to
 * the millisecond.
 */
#include "library/database.hpp"
#include "library/places.hpp"
#include "server/state.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

using namespace movanith;
using namespace std::chrono_literals;

namespace {

// The allowed roots of a router state, with a clock the test moves.
struct RootsFixture {
    test::TempDir dir{"movanith-roots"};
    std::shared_ptr<library::LibraryDb> db;
    server::MediaRootCache cache;
    server::MediaRootCache::Clock::time_point now{std::chrono::hours(1)};

    RootsFixture() {
        db = *library::open_library_database(dir.path());
        std::filesystem::create_directories(dir / "cover");
        std::filesystem::create_directories(dir / "films");
        std::filesystem::create_directories(dir / "series");
        cache.now = [this] { return now; };
        add_place(dir / "films");
    }

    // The lock on the database is released on return, before roots() hands the same database to
    // the cache.
    void add_place(const std::filesystem::path& path) {
        auto guard = library::lock_db(*db);
        ASSERT_TRUE(guard.has_value());
        ASSERT_TRUE(library::insert_place(guard->connection(), path.string(), std::nullopt));
    }

    platform::SharedMediaRoots roots() {
        auto current = server::current_media_roots(cache, *db, dir / "cover");
        EXPECT_TRUE(current.has_value());
        // A null list lets the calling test stop at its own ASSERT.
        return current ? *current : nullptr;
    }
};

} // namespace

TEST(MediaRootCache, ReusesTheListBelowTwoSecondsAndRebuildsAtTwo) {
    RootsFixture f;
    EXPECT_EQ(f.cache.time_to_live, 2s);
    auto first = f.roots();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->size(), 2u); // the place, then the cover folder

    f.add_place(f.dir / "series");
    f.now += 1999ms;
    // Comparing addresses proves that nothing was rebuilt, which equal contents would not.
    EXPECT_EQ(f.roots().get(), first.get()); // the same shared list, the new place unseen

    f.now += 1ms; // 2 s old
    auto rebuilt = f.roots();
    ASSERT_NE(rebuilt, nullptr);
    // Since first still holds the old list, its address cannot have been reused, so a different
    // pointer does mean a new list.
    EXPECT_NE(rebuilt.get(), first.get());
    EXPECT_EQ(rebuilt->size(), 3u);
    EXPECT_EQ(first->size(), 2u); // a list a request still holds is left as it was
}

TEST(ServerControl, StartsEmptyAndGivesCopiesOfTheRunningRecord) {
    server::ServerControl control;
    EXPECT_FALSE(server::lan_server_info(control).has_value());
    EXPECT_EQ(control.instance_counter.load(), 0u);
    EXPECT_FALSE(control.shutdown_trigger.has_value());

    server::LanServerInfo info;
    info.server_capabilities.control_capability = server::generate_capability().value();
    info.instance_number = 1;
    info.bound_port = 6605;
    {
        // The record is written under its mutex, and the scope frees it before lan_server_info
        // reads the record.
        std::unique_lock lock(control.server_info_mutex);
        control.server_info = info;
    }
    auto copy = server::lan_server_info(control);
    ASSERT_TRUE(copy.has_value());
    EXPECT_EQ(copy->bound_port, 6605);
    EXPECT_EQ(copy->instance_number, 1u);
    EXPECT_EQ(copy->server_capabilities.control_capability.value,
              info.server_capabilities.control_capability.value);
}
