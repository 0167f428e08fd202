#pragma once

#include "util/error.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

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

// One statement parameter for the list forms below; absent optionals bind NULL.
class SqlParam {
public:
    SqlParam(std::nullptr_t) {}
    SqlParam(std::nullopt_t) {}
    SqlParam(int value) : value_(std::int64_t{value}) {}
    SqlParam(std::int64_t value) : value_(value) {}
    SqlParam(double value) : value_(value) {}
    SqlParam(std::string_view value) : value_(value) {}
    SqlParam(const std::string& value) : value_(std::string_view(value)) {}
    SqlParam(const char* value) : value_(std::string_view(value)) {}
    SqlParam(const std::optional<std::int64_t>& value);
    SqlParam(const std::optional<double>& value);
    SqlParam(const std::optional<std::string>& value);
    SqlParam(const std::optional<std::string_view>& value);

private:
    friend class Statement;
    // Texts are viewed, not copied: a list lives only for the call it is passed to.
    std::variant<std::monostate, std::int64_t, double, std::string_view> value_;
};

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
    // Prepares and binds params to ?1, ?2 … in order.
    util::Result<Statement> prepare(std::string_view sql, std::initializer_list<SqlParam> params);
    // Prepares, binds and runs one statement to its end.
    util::Status execute(std::string_view sql, std::initializer_list<SqlParam> params = {});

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
    util::Status bind_optional_text(int index, const std::optional<std::string_view>& value);
    // Binds params to ?1, ?2 … in order.
    util::Status bind_params(std::initializer_list<SqlParam> params);

    // true: a row is ready to be read; false: the statement has run to its end.
    util::Result<bool> step();
    // Steps to the end, discarding rows (INSERT, UPDATE, DELETE, and RETURNING rows not wanted).
    util::Status run();
    // Makes the statement ready to run again; bindings stay until rebound.
    void reset();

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

// Assigns a column read to a member, or hands the error back: a row reader is one chain of takes.
template <class T> bool take(util::Result<T> read, T& member, util::Error& error) {
    if (!read) {
        error = std::move(read.error());
        return false;
    }
    member = std::move(*read);
    return true;
}

// Steps once and reads the row with read_row (const Statement& → Result<T>); nothing at the end.
template <class T, class ReadRow>
util::Result<std::optional<T>> next_row(Statement& statement, ReadRow read_row) {
    auto more = statement.step();
    if (!more) {
        return std::unexpected(more.error());
    }
    if (!*more) {
        return std::optional<T>{};
    }
    util::Result<T> row = read_row(static_cast<const Statement&>(statement));
    if (!row) {
        return std::unexpected(row.error());
    }
    return std::optional<T>{std::move(*row)};
}

// Prepares and binds a statement and reads its first row; nothing when it yields none.
template <class T, class ReadRow>
util::Result<std::optional<T>> query_row(Connection& connection, std::string_view sql,
                                         std::initializer_list<SqlParam> params, ReadRow read_row) {
    auto statement = connection.prepare(sql, params);
    if (!statement) {
        return std::unexpected(statement.error());
    }
    return next_row<T>(*statement, read_row);
}

// Steps through every remaining row, reading each with read_row (const Statement& → Result<T>).
template <class T, class ReadRow>
util::Result<std::vector<T>> collect_rows(Statement& statement, ReadRow read_row) {
    std::vector<T> rows;
    while (true) {
        auto more = statement.step();
        if (!more) {
            return std::unexpected(more.error());
        }
        if (!*more) {
            return rows;
        }
        util::Result<T> row = read_row(static_cast<const Statement&>(statement));
        if (!row) {
            return std::unexpected(row.error());
        }
        rows.push_back(std::move(*row));
    }
}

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
