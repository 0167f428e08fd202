/*
 * Exercises the library's storage from the bottom up, against real database files in temporary
 * folders. The first tests drive the SQLite wrapper alone: a connection prepares a statement,
 * values are bound, step() advances to a row and the column readers check its storage class. The
 * next ones open whole library databases, fresh, old and broken, and look at the resulting schema
 * or error text. The last ones use the shared fixture to check cascading deletes and a lock whose
 * guard can leave it permanently poisoned. Failures come back as result values with a message,
 * which the tests compare literally.
 */
#include "library/database.hpp"
#include "library/movies.hpp"
#include "library/sqlite.hpp"
#include "library_fixture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace movanith::library;
using movanith::library::test_fixture::LibraryFixture;
using movanith::test::TempDir;

// Both fixtures add nothing to LibraryFixture; they give the row tests and the lock tests separate
// suite names.
class LibraryRows : public LibraryFixture {};
class LibraryLock : public LibraryFixture {};

namespace {

// Opens the file without the library's schema setup, so a test can start from an empty database or
// build an outdated one by hand.
Connection open_plain(const std::filesystem::path& file) {
    auto connection = Connection::open(file.string());
    EXPECT_TRUE(connection) << connection.error().message;
    return std::move(*connection);
}

// (name, type) of every column of a table, in table order.
std::vector<std::pair<std::string, std::string>> columns_of(Connection& connection,
                                                            const std::string& table) {
    // The table name is spliced into the SQL text, so it must not contain a quote; the callers
    // pass literals.
    auto statement =
        connection.prepare("SELECT name, type FROM pragma_table_info('" + table + "')");
    EXPECT_TRUE(statement);
    std::vector<std::pair<std::string, std::string>> columns;
    // A failed step ends the loop just as the last row does, so a read error shows up as a shorter
    // list in the caller's comparison.
    while (statement && statement->step().value_or(false)) {
        columns.emplace_back(statement->column_text(0).value_or("?"),
                             statement->column_text(1).value_or("?"));
    }
    return columns;
}

// Every schema object as "type name: sql" in name order, to compare files before and after.
std::vector<std::string> schema_of(Connection& connection) {
    // SQLite stores no SQL for the indexes it creates for UNIQUE and PRIMARY KEY constraints.
    // Without coalesce their sql would be NULL, which column_text refuses, and the entry would end
    // in "?" instead of nothing.
    auto statement =
        connection.prepare("SELECT type, name, coalesce(sql, '') FROM sqlite_master ORDER BY name");
    EXPECT_TRUE(statement);
    std::vector<std::string> objects;
    while (statement && statement->step().value_or(false)) {
        objects.push_back(statement->column_text(0).value_or("?") + " " +
                          statement->column_text(1).value_or("?") + ": " +
                          statement->column_text(2).value_or("?"));
    }
    return objects;
}

} // namespace

// --- The SQLite wrapper ---

TEST(Sqlite, ColumnReadsAreStrictAboutStorageClasses) {
    TempDir dir;
    Connection connection = open_plain(dir / "t.db");
    // One value per SQLite storage class: integer, real, text, null and blob, in columns 0 to 4.
    auto statement = connection.prepare("SELECT 7, 2.5, 'x', NULL, x'00'");
    ASSERT_TRUE(statement);
    ASSERT_TRUE(statement->step().value());

    enum Reader { Int, Double, Text, OptInt, OptDouble, OptText };
    struct Case {
        int column;
        Reader reader;
        bool ok;
    };
    // An integer may be read as a double, but a real is not narrowed to an integer, and numbers
    // and text are not converted into each other. The optional readers additionally accept NULL
    // and stay as strict about the rest, so the blob in column 4 fails with all six. Columns 9 and
    // -1 lie outside the row.
    const Case cases[] = {
        {0, Int, true},      {0, Double, true},    {0, Text, false},    {1, Int, false},
        {1, Double, true},   {1, Text, false},     {2, Int, false},     {2, Double, false},
        {2, Text, true},     {3, Int, false},      {3, Double, false},  {3, Text, false},
        {3, OptInt, true},   {3, OptDouble, true}, {3, OptText, true},  {4, Int, false},
        {4, Double, false},  {4, Text, false},     {4, OptInt, false},  {4, OptDouble, false},
        {4, OptText, false}, {2, OptInt, false},   {0, OptText, false}, {1, OptInt, false},
        {9, Int, false},     {-1, OptText, false},
    };
    for (const Case& c : cases) {
        bool ok = false;
        // has_value() asks the outer result whether the read succeeded, not whether there was a
        // value. Reading the NULL in column 3 with OptInt therefore counts as ok although the
        // optional inside is empty.
        switch (c.reader) {
        case Int:
            ok = statement->column_int(c.column).has_value();
            break;
        case Double:
            ok = statement->column_double(c.column).has_value();
            break;
        case Text:
            ok = statement->column_text(c.column).has_value();
            break;
        case OptInt:
            ok = statement->column_optional_int(c.column).has_value();
            break;
        case OptDouble:
            ok = statement->column_optional_double(c.column).has_value();
            break;
        case OptText:
            ok = statement->column_optional_text(c.column).has_value();
            break;
        }
        EXPECT_EQ(ok, c.ok) << "column " << c.column << " reader " << c.reader;
    }
    EXPECT_EQ(statement->column_double(0).value(), 7.0);
    EXPECT_EQ(statement->column_optional_int(3).value(), std::nullopt);
    // The message gives the storage class found, the index and the column name. An expression
    // without an alias is named after its own text, hence "name: 2.5".
    EXPECT_EQ(statement->column_text(1).error().message,
              "invalid column type Real at index: 1, name: 2.5");
    EXPECT_EQ(statement->column_int(3).error().message,
              "invalid column type Null at index: 3, name: NULL");
    EXPECT_EQ(statement->column_int(9).error().message, "invalid column index: 9");
}

TEST(Sqlite, TextKeepsItsBytesAndEmbeddedNul) {
    TempDir dir;
    Connection connection = open_plain(dir / "t.db");
    auto statement = connection.prepare("SELECT ?1");
    ASSERT_TRUE(statement);
    // The explicit length keeps all four bytes; a plain literal would end at the NUL after "a".
    // The last byte, 0xff, is not valid UTF-8, so the round trip also shows that text is neither
    // validated nor replaced.
    const std::string text("a\0b\xff", 4);
    ASSERT_TRUE(statement->bind_text(1, text));
    ASSERT_TRUE(statement->step().value());
    EXPECT_EQ(statement->column_text(0).value(), text);
}

TEST(Sqlite, FailuresCarryTheEngineMessage) {
    TempDir dir;
    Connection connection = open_plain(dir / "t.db");
    // The two constraints provide two different run-time failures for the same insert statement
    // further down.
    ASSERT_TRUE(connection.exec("CREATE TABLE t (a INTEGER UNIQUE, b TEXT NOT NULL)"));

    auto bad_sql = connection.prepare("SELEC 1");
    ASSERT_FALSE(bad_sql);
    EXPECT_EQ(bad_sql.error().message, "near \"SELEC\": syntax error");

    EXPECT_EQ(connection.exec("INSERT INTO nowhere VALUES (1)").error().message,
              "no such table: nowhere");
    // prepare() accepts a single statement: a second one after the semicolon is an error, while
    // trailing white space is not.
    EXPECT_FALSE(connection.prepare("SELECT 1; SELECT 2"));
    EXPECT_TRUE(connection.prepare("SELECT 1;  \n"));

    auto insert = connection.prepare("INSERT INTO t (a, b) VALUES (?1, ?2)");
    ASSERT_TRUE(insert);
    ASSERT_TRUE(insert->bind_int(1, 1));
    ASSERT_TRUE(insert->bind_text(2, "x"));
    ASSERT_TRUE(insert->run());
    EXPECT_EQ(connection.changes(), 1);
    // reset() makes the statement runnable again and keeps its bindings, so the second run inserts
    // (1, 'x') once more and hits the UNIQUE constraint.
    insert->reset();
    auto again = insert->run();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "UNIQUE constraint failed: t.a");
    // After a failed step the statement can run again with new values.
    ASSERT_TRUE(insert->bind_int(1, 2));
    // The new value 2 for a avoids the UNIQUE failure, leaving the NULL in b as the one thing to
    // be refused. No reset() precedes these binds, unlike after the successful run.
    ASSERT_TRUE(insert->bind_optional_text(2, std::nullopt));
    EXPECT_EQ(insert->run().error().message, "NOT NULL constraint failed: t.b");
    // The statement has two parameters, so index 3 is out of range.
    EXPECT_FALSE(insert->bind_int(3, 1));

    // SQLite creates a missing file but not a missing parent folder.
    auto missing = Connection::open((dir / "missing" / "x.db").string());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "unable to open database file");

    // A default-constructed connection has no database behind it, and using it must yield an error
    // result.
    Connection closed;
    EXPECT_FALSE(closed.exec("SELECT 1"));
    EXPECT_FALSE(closed.prepare("SELECT 1"));
}

TEST(Sqlite, ReturningRowAndOptionalBindings) {
    TempDir dir;
    Connection connection = open_plain(dir / "t.db");
    ASSERT_TRUE(connection.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, n INTEGER, r REAL)"));
    auto insert = connection.prepare("INSERT INTO t (n, r) VALUES (?1, ?2) RETURNING id, n, r");
    ASSERT_TRUE(insert);
    // Values bind by position: the empty optional becomes NULL for n, and 1.5 goes to r.
    ASSERT_TRUE(insert->bind_params({std::optional<std::int64_t>{}, std::optional<double>{1.5}}));
    // RETURNING makes the insert produce a row, so step() gives true first and the columns must be
    // read before the next step. The second step gives false, meaning that the statement is done.
    ASSERT_TRUE(insert->step().value());
    EXPECT_EQ(insert->column_int(0).value(), 1);
    EXPECT_EQ(insert->column_optional_int(1).value(), std::nullopt);
    EXPECT_EQ(insert->column_optional_double(2).value(), 1.5);
    EXPECT_FALSE(insert->step().value());
    EXPECT_EQ(connection.last_insert_rowid(), 1);
}

TEST(Sqlite, ParameterListsBindInOrder) {
    TempDir dir;
    Connection connection = open_plain(dir / "t.db");
    // The columns have no declared type, so SQLite applies no conversion and typeof() reports the
    // storage class exactly as it was bound.
    ASSERT_TRUE(connection.exec("CREATE TABLE t (a, b, c, d, e, f)"));
    const std::string owned = "owned";
    const std::optional<std::string> absent_text;
    const std::optional<std::int64_t> some_int = 9;
    ASSERT_TRUE(
        connection.execute("INSERT INTO t VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                           {std::int64_t{1}, 2.5, owned, std::nullopt, absent_text, some_int}));
    // The second row covers the remaining argument kinds: a plain int, nullptr, a string literal,
    // a string view and filled optionals of double and string.
    ASSERT_TRUE(connection.execute("INSERT INTO t VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                                   {7, nullptr, "lit", std::string_view("view"),
                                    std::optional<double>(0.5), std::optional<std::string>("o")}));
    // Joining typeof() and quote() over the six columns lets one string check a whole row. In the
    // first row 1 and 2.5 run together as "12.5", followed by 'owned' in quotes. quote() turns
    // NULL into the word NULL, which keeps the concatenation from becoming NULL itself.
    auto read = connection.prepare("SELECT typeof(a) || typeof(b) || typeof(c) || typeof(d) || "
                                   "typeof(e) || typeof(f), quote(a) || quote(b) || quote(c) || "
                                   "quote(d) || quote(e) || quote(f) FROM t ORDER BY rowid",
                                   {});
    ASSERT_TRUE(read);
    ASSERT_TRUE(read->step().value());
    EXPECT_EQ(read->column_text(0).value(), "integerrealtextnullnullinteger");
    EXPECT_EQ(read->column_text(1).value(), "12.5'owned'NULLNULL9");
    ASSERT_TRUE(read->step().value());
    EXPECT_EQ(read->column_text(0).value(), "integernulltexttextrealtext");
    EXPECT_EQ(read->column_text(1).value(), "7NULL'lit''view'0.5'o'");

    // Two values for one parameter are refused rather than the surplus being ignored.
    EXPECT_FALSE(connection.execute("INSERT INTO t (a) VALUES (?1)", {1, 2}));
    auto counted = connection.prepare("SELECT count(*) FROM t WHERE a = ?1", {7});
    ASSERT_TRUE(counted && counted->step().value());
    EXPECT_EQ(counted->column_int(0).value(), 1);
}

TEST(Sqlite, TransactionRollsBackUnlessCommitted) {
    TempDir dir;
    Connection connection = open_plain(dir / "t.db");
    ASSERT_TRUE(connection.exec("CREATE TABLE t (a INTEGER)"));
    // Gives -1 when the query fails, which no real row count can equal.
    auto count = [&] {
        auto statement = connection.prepare("SELECT count(*) FROM t");
        return statement && statement->step().value_or(false) ? statement->column_int(0).value()
                                                              : -1;
    };
    {
        auto transaction = Transaction::begin(connection);
        ASSERT_TRUE(transaction);
        ASSERT_TRUE(connection.exec("INSERT INTO t VALUES (1)"));
        // SQLite does not nest transactions, so the second begin fails. Leaving the block without
        // a commit then destroys the outer transaction, which takes the inserted row back and
        // leaves a count of 0.
        auto nested = Transaction::begin(connection);
        ASSERT_FALSE(nested);
        EXPECT_EQ(nested.error().message, "cannot start a transaction within a transaction");
    }
    EXPECT_EQ(count(), 0);
    {
        auto transaction = Transaction::begin(connection).value();
        ASSERT_TRUE(connection.exec("INSERT INTO t VALUES (1)"));
        ASSERT_TRUE(transaction.rollback());
        // A transaction that was rolled back is finished, and a later commit must report failure
        // instead of pretending that the row was kept.
        EXPECT_FALSE(transaction.commit());
    }
    EXPECT_EQ(count(), 0);
    {
        // value() hands the transaction over from a temporary, which is destroyed at the end of
        // this line. That must not roll anything back, or the commit below would find no open
        // transaction.
        auto transaction = Transaction::begin(connection).value();
        ASSERT_TRUE(connection.exec("INSERT INTO t VALUES (1)"));
        ASSERT_TRUE(transaction.commit());
    }
    EXPECT_EQ(count(), 1);
}

TEST(Sqlite, BusyFileFailsAfterTheTimeOut) {
    TempDir dir;
    Connection holder = open_plain(dir / "t.db");
    // BEGIN IMMEDIATE takes the write lock at once instead of at the first write. The table is
    // created before it and thus already committed, so the other connection can see it.
    ASSERT_TRUE(holder.exec("CREATE TABLE t (a INTEGER); BEGIN IMMEDIATE"));
    OpenOptions options;
    // Long enough to pass through the waiting path, short enough to keep the test quick.
    options.busy_timeout = std::chrono::milliseconds(100);
    auto other = Connection::open((dir / "t.db").string(), options);
    ASSERT_TRUE(other);
    auto write = other->exec("INSERT INTO t VALUES (1)");
    ASSERT_FALSE(write);
    EXPECT_EQ(write.error().message, "database is locked");
    ASSERT_TRUE(holder.exec("COMMIT"));
    // The same connection succeeds once the holder has committed, so a busy failure leaves it
    // usable.
    EXPECT_TRUE(other->exec("INSERT INTO t VALUES (1)"));
}

// --- Opening the library database ---

TEST(LibraryOpen, FreshFileHoldsExactlyTheFourTables) {
    TempDir dir;
    // The function takes the folder, not the file, and places library.db inside it.
    auto db = open_library_database(dir.path());
    ASSERT_TRUE(db) << db.error().message;
    ASSERT_TRUE(std::filesystem::exists(dir / "library.db"));

    auto guard = lock_db(**db).value();
    // Rows of sqlite_master come in creation order here, so the expected list starts with place,
    // which movie refers to, followed by movie, which progress refers to.
    auto statement =
        guard->prepare("SELECT name, sql FROM sqlite_master WHERE type = 'table' ORDER BY rowid");
    ASSERT_TRUE(statement);
    std::vector<std::pair<std::string, std::string>> tables;
    while (statement->step().value()) {
        tables.emplace_back(statement->column_text(0).value(), statement->column_text(1).value());
    }
    // SQLite keeps the text of the CREATE statement, so this comparison also notices a change in
    // spacing or column order, not just in meaning.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"place", "CREATE TABLE place (id INTEGER PRIMARY KEY, path TEXT NOT NULL UNIQUE, "
                  "name TEXT)"},
        {"movie", "CREATE TABLE movie (id INTEGER PRIMARY KEY, title TEXT, relative_path TEXT "
                  "NOT NULL, place_id INTEGER NOT NULL REFERENCES place(id) ON DELETE CASCADE, "
                  "duration REAL, cover TEXT, children_json TEXT, added_at INTEGER NOT NULL "
                  "DEFAULT (unixepoch()), container TEXT, video_codec TEXT, audio_codec TEXT, "
                  "width INTEGER, height INTEGER, playability TEXT, probed_at INTEGER, "
                  "probed_source TEXT, UNIQUE (relative_path, place_id))"},
        {"progress", "CREATE TABLE progress (movie_id INTEGER NOT NULL REFERENCES movie(id) ON "
                     "DELETE CASCADE, episode INTEGER NOT NULL DEFAULT 0, position_secs REAL "
                     "NOT NULL, updated_at INTEGER NOT NULL DEFAULT (unixepoch()), PRIMARY KEY "
                     "(movie_id, episode))"},
        {"config", "CREATE TABLE config (key TEXT PRIMARY KEY, value TEXT)"},
    };
    EXPECT_EQ(tables, expected);

    // Nothing but the indexes the constraints imply.
    auto others = guard->prepare("SELECT count(*) FROM sqlite_master WHERE type <> 'table' AND "
                                 "name NOT LIKE 'sqlite_autoindex_%'");
    ASSERT_TRUE(others && others->step().value());
    EXPECT_EQ(others->column_int(0).value(), 0);

    // Foreign key enforcement is a setting of the connection and is not stored in the file, so it
    // has to be queried through the library's own connection.
    auto foreign_keys = guard->prepare("PRAGMA foreign_keys");
    ASSERT_TRUE(foreign_keys && foreign_keys->step().value());
    EXPECT_EQ(foreign_keys->column_int(0).value(), 1);
}

TEST(LibraryOpen, OldMovieTableGainsTheMissingProbeColumns) {
    TempDir dir;
    {
        // The inner block closes this connection before the library opens the same file.
        Connection old = open_plain(dir / "library.db");
        // The old movie table has width but lacks the other probe columns, and it carries a rating
        // column that the current schema does not know. The progress and config tables are absent
        // altogether.
        ASSERT_TRUE(old.exec(
            "CREATE TABLE place (id INTEGER PRIMARY KEY, path TEXT NOT NULL UNIQUE, name TEXT);"
            "CREATE TABLE movie (id INTEGER PRIMARY KEY, title TEXT, relative_path TEXT NOT NULL, "
            "place_id INTEGER NOT NULL REFERENCES place(id) ON DELETE CASCADE, duration REAL, "
            "cover TEXT, children_json TEXT, added_at INTEGER NOT NULL DEFAULT (unixepoch()), "
            "rating INTEGER, width INTEGER, UNIQUE (relative_path, place_id));"
            "INSERT INTO place VALUES (1, '/films', NULL);"
            "INSERT INTO movie (id, title, relative_path, place_id, duration, added_at, rating, "
            "width) VALUES (4, 'Old', '/old.mkv', 1, 61.5, 1000, 5, 640);"));
    }

    auto db = open_library_database(dir.path());
    ASSERT_TRUE(db) << db.error().message;
    {
        auto guard = lock_db(**db).value();
        // New columns are appended, so the ten old ones keep their places, including rating and
        // width, and the seven missing ones follow. That is why height stands apart from width.
        const std::vector<std::pair<std::string, std::string>> expected = {
            {"id", "INTEGER"},         {"title", "TEXT"},         {"relative_path", "TEXT"},
            {"place_id", "INTEGER"},   {"duration", "REAL"},      {"cover", "TEXT"},
            {"children_json", "TEXT"}, {"added_at", "INTEGER"},   {"rating", "INTEGER"},
            {"width", "INTEGER"},      {"container", "TEXT"},     {"video_codec", "TEXT"},
            {"audio_codec", "TEXT"},   {"height", "INTEGER"},     {"playability", "TEXT"},
            {"probed_at", "INTEGER"},  {"probed_source", "TEXT"},
        };
        EXPECT_EQ(columns_of(*guard, "movie"), expected);

        auto movie = load_movie(*guard, 4);
        ASSERT_TRUE(movie) << movie.error().message;
        // The outer result says that the query worked, the inner optional that movie 4 exists.
        ASSERT_TRUE(*movie);
        EXPECT_EQ((*movie)->title, "Old");
        // The full path is the place's path "/films" followed by the stored relative path
        // "/old.mkv".
        EXPECT_EQ((*movie)->path, "/films/old.mkv");
        EXPECT_EQ((*movie)->duration, 61.5);
        EXPECT_EQ((*movie)->added_at, 1000);
        EXPECT_EQ((*movie)->width, 640);
        EXPECT_EQ((*movie)->container, std::nullopt);
        EXPECT_EQ((*movie)->playability, std::nullopt);
        // The upgrade must keep the value of the unknown column and leave the added ones NULL in
        // existing rows.
        auto rest = guard->prepare("SELECT rating, probed_at, probed_source FROM movie");
        ASSERT_TRUE(rest && rest->step().value());
        EXPECT_EQ(rest->column_int(0).value(), 5);
        EXPECT_TRUE(rest->column_is_null(1));
        EXPECT_TRUE(rest->column_is_null(2));
        // The missing tables were created alongside.
        EXPECT_EQ(columns_of(*guard, "progress").size(), 4u);
        EXPECT_EQ(columns_of(*guard, "config").size(), 2u);
    }

    std::vector<std::string> before;
    {
        // The guard is confined to this block because it must be released before the database it
        // locks is destroyed below.
        auto guard = lock_db(**db).value();
        before = schema_of(*guard);
    }
    // Destroys the first library, so that the second open starts from the file alone. Its schema
    // must come out unchanged, as nothing is left to add.
    db->reset();
    auto reopened = open_library_database(dir.path());
    ASSERT_TRUE(reopened) << reopened.error().message;
    auto guard = lock_db(**reopened).value();
    EXPECT_EQ(schema_of(*guard), before);
}

TEST(LibraryOpen, UnopenableOrCorruptFileFailsWithContext) {
    TempDir dir;
    // A directory occupies the file's name here, which SQLite cannot open as a database.
    std::filesystem::create_directories(dir / "folder" / "library.db");
    std::filesystem::create_directories(dir / "corrupt");
    {
        std::ofstream garbage(dir / "corrupt" / "library.db", std::ios::binary);
        // The content must not be empty, since SQLite takes an empty file for a new database.
        // These 4096 bytes lack the header it expects.
        garbage << std::string(4096, 'x');
    }
    struct Case {
        std::filesystem::path folder;
        std::string message;
    };
    const Case cases[] = {
        {dir / "folder", "open library db: unable to open database file"},
        {dir / "absent" / "deeper", "open library db: unable to open database file"},
        {dir / "corrupt", "open library db: file is not a database"},
    };
    for (const Case& c : cases) {
        auto db = open_library_database(c.folder);
        ASSERT_FALSE(db) << c.folder;
        EXPECT_EQ(db.error().message, c.message) << c.folder;
    }
    // A failed open must not leave a newly created folder behind.
    EXPECT_FALSE(std::filesystem::exists(dir / "absent"));
}

// --- Cascades and the lock ---

TEST_F(LibraryRows, DeletingAPlaceRemovesItsMoviesAndTheirProgress) {
    // Place 1 owns movies 10 and 11, place 2 owns movie 20, and each movie has one progress row.
    exec("INSERT INTO place (id, path) VALUES (1, '/a'), (2, '/b');"
         "INSERT INTO movie (id, relative_path, place_id) VALUES (10, '/x', 1), (11, '/y', 1), "
         "(20, '/z', 2);"
         "INSERT INTO progress (movie_id, episode, position_secs) VALUES (10, 0, 1), (11, 2, 2), "
         "(20, 0, 3);");
    exec("DELETE FROM movie WHERE id = 11");
    EXPECT_EQ(scalar_int("SELECT count(*) FROM progress WHERE movie_id = 11"), 0);
    // The delete cascades over two levels: place 1 takes movie 10 with it, and movie 10 takes its
    // progress row. Movie 11 is already gone, so one movie and one progress row remain, both for
    // movie 20.
    exec("DELETE FROM place WHERE id = 1");
    EXPECT_EQ(scalar_int("SELECT count(*) FROM movie"), 1);
    EXPECT_EQ(scalar_int("SELECT count(*) FROM progress"), 1);
    EXPECT_EQ(scalar_int("SELECT movie_id FROM progress"), 20);

    auto guard = lock_db(*db).value();
    // No place has id 99, so the enforced foreign key refuses the row.
    auto orphan = guard->exec("INSERT INTO movie (relative_path, place_id) VALUES ('/q', 99)");
    ASSERT_FALSE(orphan);
    EXPECT_EQ(orphan.error().message, "FOREIGN KEY constraint failed");
}

TEST_F(LibraryLock, AHolderThatFailsPoisonsTheLockForGood) {
    EXPECT_TRUE(lock_db(*db));
    { auto held = lock_db(*db).value(); } // an ordinary release does not poison

    // The exception destroys the guard while unwinding, which is what poisons the lock. It is
    // caught inside the thread because an exception leaving a thread function would end the whole
    // program.
    std::thread failing([this] {
        try {
            auto held = lock_db(*db).value();
            throw std::runtime_error("unexpected");
        } catch (const std::runtime_error&) {
        }
    });
    // Joining first ensures that the guard has been released and the lock poisoned before the
    // attempts below.
    failing.join();

    // The second attempt shows that reporting the poison does not clear it.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto again = lock_db(*db);
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().message,
                  "db lock poisoned: poisoned lock: another task failed inside");
        // lock_db_mutex gives the bare message, to which lock_db adds "db lock poisoned: ".
        auto direct = lock_db_mutex(*db);
        ASSERT_FALSE(direct);
        EXPECT_EQ(direct.error().message, "poisoned lock: another task failed inside");
    }

    ::testing::internal::CaptureStderr();
    // The failure is reported on stderr instead of to the caller, with the prefix "db lock: "
    // before the bare message.
    save_cast_progress(*db, 1, 0, 5.0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "cast progress write failed: db lock: poisoned lock: another task failed inside\n");
}

TEST_F(LibraryLock, MarkedOrUnwoundGuardsPoisonButGuardsTakenDuringUnwindingDoNot) {
    // Takes and releases a guard in its destructor while an exception is already in flight.
    // std::uncaught_exceptions() is 1 at both moments, whereas it rises from 0 to 1 under a guard
    // whose holder throws. Merely asking whether an exception is in flight would poison the lock
    // wrongly here.
    struct LocksWhileUnwinding {
        LibraryDb* library;
        ~LocksWhileUnwinding() { auto held = lock_db(*library).value(); }
    };
    try {
        LocksWhileUnwinding cleanup{db.get()};
        throw std::runtime_error("unrelated failure, no lock held");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(lock_db(*db));

    {
        auto held = lock_db(*db).value();
        // Both guards end with this block, but the lock was taken once and must be released once,
        // by the new owner.
        DbGuard moved = std::move(held); // the moved-from guard releases nothing
    }
    EXPECT_TRUE(lock_db(*db));

    {
        auto held = lock_db(*db).value();
        // Marking poisons the lock without any exception: the guard is released normally at the
        // end of the block, and the next attempt to lock still fails.
        held.mark_poisoned();
    }
    EXPECT_FALSE(lock_db(*db));
}
