#pragma once

#include "library/database.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace movanith::library::test_fixture {

// A library database in a fresh temporary folder, with helpers that write and read rows by plain
// SQL. Each helper takes the lock for itself; a test that calls a library operation holds
// guard() for it.
class LibraryFixture : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = open_library_database(dir.path());
        ASSERT_TRUE(opened) << opened.error().message;
        db = std::move(*opened);
    }

    // Throws when the lock is poisoned, which fails the test.
    DbGuard guard() { return lock_db(*db).value(); }

    void exec(std::string_view sql) {
        auto locked = guard();
        auto done = locked->exec(sql);
        ASSERT_TRUE(done) << sql << ": " << done.error().message;
    }

    std::int64_t scalar_int(std::string_view sql) {
        auto locked = guard();
        auto statement = locked->prepare(sql);
        EXPECT_TRUE(statement) << sql << ": " << statement.error().message;
        if (!statement) {
            return -1;
        }
        auto row = statement->step();
        EXPECT_TRUE(row && *row) << sql;
        auto value = statement->column_int(0);
        EXPECT_TRUE(value) << sql;
        return value ? *value : -1;
    }

    movanith::test::TempDir dir;
    std::shared_ptr<LibraryDb> db;
};

} // namespace movanith::library::test_fixture
