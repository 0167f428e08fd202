#pragma once

#include "library/sqlite.hpp"
#include "util/error.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>

namespace movanith::library {

// The failure text of every acquisition of a poisoned library lock.
inline constexpr std::string_view poisoned_lock_text = "poisoned lock: another task failed inside";

class DbGuard;

// The one connection to "library.db", owned by one mutex. Created once by
// open_library_database and shared as a std::shared_ptr; nobody opens a second connection.
//
// Poisoning: the lock is poisoned when a holder leaves it while an unexpected failure propagates
// through that holder, that is when a DbGuard is destroyed during stack unwinding (an exception
// thrown after the guard was taken), or when the holder calls DbGuard::mark_poisoned() on a
// failure it cannot recover from. From then on every acquisition fails with poisoned_lock_text;
// the state is never cleared and the connection stays open. Ordinary error values returned by
// the library operations do not poison it.
//
// The mutex is not reentrant: a holder that locks again waits for itself.
class LibraryDb {
public:
    explicit LibraryDb(Connection connection) : connection_(std::move(connection)) {}
    LibraryDb(const LibraryDb&) = delete;
    LibraryDb& operator=(const LibraryDb&) = delete;

private:
    friend class DbGuard;
    friend util::Result<DbGuard> lock_db_mutex(LibraryDb& db);

    std::mutex mutex_;
    bool poisoned_ = false; // guarded by mutex_
    Connection connection_;
};

// Exclusive use of the connection until the guard is destroyed. Release it before any waiting
// that does not need the database.
class DbGuard {
public:
    DbGuard(DbGuard&& other) noexcept;
    DbGuard& operator=(DbGuard&&) = delete;
    DbGuard(const DbGuard&) = delete;
    DbGuard& operator=(const DbGuard&) = delete;
    ~DbGuard();

    Connection& connection() { return db_->connection_; }
    Connection& operator*() { return db_->connection_; }
    Connection* operator->() { return &db_->connection_; }

    // Poisons the lock for every later holder (see LibraryDb).
    void mark_poisoned();

private:
    friend util::Result<DbGuard> lock_db_mutex(LibraryDb& db);
    DbGuard(LibraryDb& db, std::unique_lock<std::mutex> lock);

    LibraryDb* db_;
    std::unique_lock<std::mutex> lock_;
    int uncaught_at_start_;
};

// Opens (creating when absent) app_data_dir/"library.db": read-write, URI names allowed, the
// engine's own mutex off, extended result codes, busy time-out 5000 ms, foreign keys on; creates
// the four tables when missing and adds missing probe columns to movie. Every failure carries
// the context "open library db".
util::Result<std::shared_ptr<LibraryDb>>
open_library_database(const std::filesystem::path& app_data_dir);

// The lock for the desktop commands and the refresh: a poisoned lock is the error
// "db lock poisoned: poisoned lock: another task failed inside".
util::Result<DbGuard> lock_db(LibraryDb& db);

// The lock for callers that word the failure themselves ("db lock: " + cause, or the context
// "db lock" of the LAN routes): a poisoned lock is the error poisoned_lock_text itself.
util::Result<DbGuard> lock_db_mutex(LibraryDb& db);

} // namespace movanith::library
