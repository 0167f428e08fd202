#pragma once

#include "util/error.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace movanith::library {

// A thin owner of the SQLite C API. Nothing here throws; every failure is an Error whose text is
// the engine's own message. None of these types is thread-safe: the library database serialises
// every use behind its one mutex (database.hpp).

struct OpenOptions {
    bool read_only = false; // otherwise read-write
    bool create = true;     // create the file when it is absent (read-write only)
    bool uri = false;       // accept "file:" URI names
    bool no_mutex = false;  // switch the engine's per-connection mutex off
    std::chrono::milliseconds busy_timeout{5000};
};

class Statement;

class Connection {
public:
    // Opens with extended result codes on and the busy time-out of the options set.
    static util::Result<Connection> open(const std::string& path, const OpenOptions& options = {});

    Connection() = default; // closed; every call on it fails
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    bool is_open() const { return db_ != nullptr; }

    // Runs one or more statements separated by semicolons, discarding any rows.
    util::Status exec(std::string_view sql);

    // Prepares one statement; parameters are numbered ?1, ?2 … Text after the first statement is
    // refused, so a batch is never half run by mistake.
    util::Result<Statement> prepare(std::string_view sql);

    std::int64_t last_insert_rowid() const;
    // Rows changed by the most recent INSERT, UPDATE or DELETE.
    std::int64_t changes() const;

private:
    explicit Connection(sqlite3* db) : db_(db) {}
    sqlite3* db_ = nullptr;
};

// One prepared statement. Column reads are strict: an integer read accepts only INTEGER, a float
// read REAL or INTEGER (converted), a text read only TEXT (its bytes as stored); the optional
// reads accept NULL as well. Any other storage class is an error naming the column, so a row
// written by another program can never be misread.
class Statement {
public:
    Statement() = default;
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    // Parameter indexes start at 1 (?1).
    util::Status bind_int(int index, std::int64_t value);
    util::Status bind_double(int index, double value);
    util::Status bind_text(int index, std::string_view value);
    util::Status bind_null(int index);
    util::Status bind_optional_int(int index, const std::optional<std::int64_t>& value);
    util::Status bind_optional_double(int index, const std::optional<double>& value);
    util::Status bind_optional_text(int index, const std::optional<std::string_view>& value);

    // true: a row is ready to be read; false: the statement has run to its end.
    util::Result<bool> step();
    // Steps to the end, discarding rows (INSERT, UPDATE, DELETE, and RETURNING rows not wanted).
    util::Status run();
    // Makes the statement ready to run again; bindings stay until rebound.
    void reset();

    int column_count() const;
    std::string column_name(int index) const;
    bool column_is_null(int index) const;

    util::Result<std::int64_t> column_int(int index) const;
    util::Result<double> column_double(int index) const;
    util::Result<std::string> column_text(int index) const;
    util::Result<std::optional<std::int64_t>> column_optional_int(int index) const;
    util::Result<std::optional<double>> column_optional_double(int index) const;
    util::Result<std::optional<std::string>> column_optional_text(int index) const;

private:
    friend class Connection;
    Statement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
    util::Status check_bind(int rc) const;
    util::Status check_column(int index, int wanted_type, bool accept_integer,
                              bool accept_null) const;

    sqlite3_stmt* stmt_ = nullptr;
    sqlite3* db_ = nullptr;
};

// "BEGIN DEFERRED" … "COMMIT"; rolled back with "ROLLBACK" when destroyed uncommitted.
class Transaction {
public:
    static util::Result<Transaction> begin(Connection& connection);

    Transaction(Transaction&& other) noexcept;
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction();

    util::Status commit();
    util::Status rollback();

private:
    explicit Transaction(Connection* connection) : connection_(connection) {}
    Connection* connection_ = nullptr; // null once committed or rolled back
};

} // namespace movanith::library
