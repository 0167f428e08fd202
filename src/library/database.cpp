/*
 * Opens the library database, brings an older movie table up to the current columns and gives
 * callers exclusive use of the one connection. open_library_database runs open_and_migrate and
 * moves the finished connection into a shared LibraryDb, so no caller sees it half set up. After
 * that, lock_db_mutex takes the mutex and returns a DbGuard that holds it, and lock_db is the same
 * with a longer error text. The poisoned flag is shared by all guards and is read and written only
 * while the mutex is held.
 */
#include "library/database.hpp"

#include <exception>
#include <set>
#include <string>

namespace movanith::library {

namespace {

// The tables, in creation order. The texts are stored by the engine as written, so they are
// kept on one line each to read back exactly.
constexpr std::string_view schema_sql =
    "CREATE TABLE IF NOT EXISTS place (id INTEGER PRIMARY KEY, path TEXT NOT NULL UNIQUE, "
    "name TEXT);\n"
    "CREATE TABLE IF NOT EXISTS movie (id INTEGER PRIMARY KEY, title TEXT, relative_path TEXT NOT "
    "NULL, place_id INTEGER NOT NULL REFERENCES place(id) ON DELETE CASCADE, duration REAL, cover "
    "TEXT, children_json TEXT, added_at INTEGER NOT NULL DEFAULT (unixepoch()), container TEXT, "
    "video_codec TEXT, audio_codec TEXT, width INTEGER, height INTEGER, playability TEXT, "
    "probed_at INTEGER, probed_source TEXT, UNIQUE (relative_path, place_id));\n"
    "CREATE TABLE IF NOT EXISTS progress (movie_id INTEGER NOT NULL REFERENCES movie(id) ON "
    "DELETE CASCADE, episode INTEGER NOT NULL DEFAULT 0, position_secs REAL NOT NULL, updated_at "
    "INTEGER NOT NULL DEFAULT (unixepoch()), PRIMARY KEY (movie_id, episode));\n"
    "CREATE TABLE IF NOT EXISTS config (key TEXT PRIMARY KEY, value TEXT);";

// Both texts are pasted unquoted into an ALTER TABLE statement, so they must be plain SQL words.
// The types carry no NOT NULL, so rows that already exist simply read NULL in a new column.
struct ProbeColumn {
    std::string_view name;
    std::string_view type;
};

// Columns added to movie tables made before probing existed, in this order.
constexpr ProbeColumn probe_columns[] = {
    {"container", "TEXT"},    {"video_codec", "TEXT"},   {"audio_codec", "TEXT"},
    {"width", "INTEGER"},     {"height", "INTEGER"},     {"playability", "TEXT"},
    {"probed_at", "INTEGER"}, {"probed_source", "TEXT"},
};

// SQLite returns no rows here for a table that does not exist, rather than an error, so this has
// to run after the schema has been created.
util::Result<std::set<std::string>> movie_column_names(Connection& connection) {
    auto statement = connection.prepare("SELECT name FROM pragma_table_info('movie')");
    if (!statement) {
        return std::unexpected(statement.error());
    }
    auto names = collect_rows<std::string>(*statement,
                                           [](const Statement& row) { return row.column_text(0); });
    if (!names) {
        return std::unexpected(names.error());
    }
    return std::set<std::string>(names->begin(), names->end());
}

// The order matters: foreign keys, then tables, then missing columns. No transaction spans the
// steps, so a failure part-way keeps the columns already added and the next open adds only the
// rest.
util::Result<Connection> open_and_migrate(const std::filesystem::path& app_data_dir) {
    const std::filesystem::path file = app_data_dir / "library.db";
    OpenOptions options;
    options.uri = true;
    // The LibraryDb mutex already serialises every use of the connection.
    options.no_mutex = true;
    // The mutex covers this process only; the time-out is for a file lock held by another process.
    options.busy_timeout = std::chrono::milliseconds(5000);
    auto connection = Connection::open(file.string(), options);
    if (!connection) {
        return std::unexpected(connection.error());
    }
    // SQLite keeps this setting per connection, not in the file. Without it the ON DELETE CASCADE
    // clauses would have no effect.
    if (auto on = connection->exec("PRAGMA foreign_keys = ON"); !on) {
        return std::unexpected(on.error());
    }
    if (auto schema = connection->exec(schema_sql); !schema) {
        return std::unexpected(schema.error());
    }
    auto present = movie_column_names(*connection);
    if (!present) {
        return std::unexpected(present.error());
    }
    for (const ProbeColumn& column : probe_columns) {
        // SQLite has no IF NOT EXISTS for columns and rejects a duplicate. A new database skips
        // all eight; a table with only container and width gets six ALTERs.
        if (present->contains(std::string(column.name))) {
            continue;
        }
        std::string alter = "ALTER TABLE movie ADD COLUMN ";
        alter.append(column.name).append(" ").append(column.type);
        if (auto added = connection->exec(alter); !added) {
            return std::unexpected(added.error());
        }
    }
    return connection;
}

} // namespace

util::Result<std::shared_ptr<LibraryDb>>
open_library_database(const std::filesystem::path& app_data_dir) {
    auto connection = open_and_migrate(app_data_dir);
    if (!connection) {
        return util::fail_with("open library db", connection.error());
    }
    return std::make_shared<LibraryDb>(std::move(*connection));
}

// The count is taken now so that a guard created while another exception is already unwinding does
// not blame its holder for that one.
DbGuard::DbGuard(LibraryDb& db, std::unique_lock<std::mutex> lock)
    : db_(&db), lock_(std::move(lock)), uncaught_at_start_(std::uncaught_exceptions()) {}

// Moving the lock leaves `other` owning nothing, so its destructor neither poisons nor unlocks.
DbGuard::DbGuard(DbGuard&& other) noexcept
    : db_(other.db_), lock_(std::move(other.lock_)), uncaught_at_start_(other.uncaught_at_start_) {}

DbGuard::~DbGuard() {
    // This body runs before lock_ is destroyed, so the flag is written with the mutex still held.
    // A guard taken at count 0 and destroyed at count 1 poisons.
    if (lock_.owns_lock() && std::uncaught_exceptions() > uncaught_at_start_) {
        db_->poisoned_ = true;
    }
}

void DbGuard::mark_poisoned() {
    if (lock_.owns_lock()) {
        db_->poisoned_ = true;
    }
}

util::Result<DbGuard> lock_db_mutex(LibraryDb& db) {
    std::unique_lock<std::mutex> lock(db.mutex_);
    // Tested only after the mutex is acquired; on failure the local lock releases it again on
    // return.
    if (db.poisoned_) {
        return util::fail(std::string(poisoned_lock_text));
    }
    return DbGuard(db, std::move(lock));
}

util::Result<DbGuard> lock_db(LibraryDb& db) {
    auto guard = lock_db_mutex(db);
    if (!guard) {
        return util::fail_quoting("db lock poisoned", guard.error());
    }
    return guard;
}

} // namespace movanith::library
