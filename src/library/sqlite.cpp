/*
 * Wraps the SQLite C interface in move-only owners that report failures as results carrying the
 * engine's message. A Connection prepares Statements; a Statement is bound, stepped, read column
 * by column while a row is current, and reset before it is bound again. Column reads check the
 * stored type and do not let the engine convert text to numbers or back. A moved-from object holds
 * null pointers, and its calls give an error or a neutral value. A Transaction keeps a pointer to
 * its Connection, which must stay alive and in place until the transaction has ended.
 */
#include "library/sqlite.hpp"

#include "util/numbers.hpp"

#include <sqlite3.h>

#include <limits>
#include <type_traits>
#include <utility>

namespace movanith::library {

namespace {

// The engine's message describes the latest call on the connection, so it must be fetched before
// another call replaces it. The text is copied into the Error.
util::Error engine_error(sqlite3* db) {
    if (db == nullptr) {
        return util::Error{"database connection is not open"};
    }
    return util::Error{sqlite3_errmsg(db)};
}

util::Error closed_error() {
    return util::Error{"database connection is not open"};
}

// Supplies the type names for the message check_column builds.
std::string_view storage_class_name(int type) {
    switch (type) {
    case SQLITE_INTEGER:
        return "Integer";
    case SQLITE_FLOAT:
        return "Real";
    case SQLITE_TEXT:
        return "Text";
    case SQLITE_BLOB:
        return "Blob";
    case SQLITE_NULL:
        return "Null";
    default:
        return "Unknown";
    }
}

} // namespace

// --- SqlParam ---

SqlParam::SqlParam(const std::optional<std::int64_t>& value) {
    if (value) {
        value_ = *value;
    }
}

SqlParam::SqlParam(const std::optional<double>& value) {
    if (value) {
        value_ = *value;
    }
}

SqlParam::SqlParam(const std::optional<std::string>& value) {
    if (value) {
        // Holds a view of the caller's string, not a copy, so the parameter must be bound while
        // that string is alive.
        value_ = std::string_view(*value);
    }
}

SqlParam::SqlParam(const std::optional<std::string_view>& value) {
    if (value) {
        value_ = *value;
    }
}

// --- Connection ---

util::Result<Connection> Connection::open(const std::string& path, const OpenOptions& options) {
    int flags = SQLITE_OPEN_EXRESCODE;
    // Read-only wins over `create`, which is looked at only for a writable connection.
    if (options.read_only) {
        flags |= SQLITE_OPEN_READONLY;
    } else {
        flags |= SQLITE_OPEN_READWRITE;
        if (options.create) {
            flags |= SQLITE_OPEN_CREATE;
        }
    }
    if (options.uri) {
        flags |= SQLITE_OPEN_URI;
    }
    flags |= options.no_mutex ? SQLITE_OPEN_NOMUTEX : SQLITE_OPEN_FULLMUTEX;

    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    // A failed open usually still yields a handle, which holds the message and has to be closed.
    // Without a handle the text comes from the result code alone, and closing null does nothing.
    if (rc != SQLITE_OK) {
        util::Error error = db != nullptr ? engine_error(db) : util::Error{sqlite3_errstr(rc)};
        sqlite3_close_v2(db);
        return std::unexpected(std::move(error));
    }
    // From here the object owns the handle, so the error return below closes it as well.
    Connection connection(db);
    sqlite3_extended_result_codes(db, 1);
    auto millis = options.busy_timeout.count();
    // The engine takes the timeout as an int. A count of 3000000000 is cut to 2147483647, and a
    // negative one becomes 0, which means no waiting.
    if (millis > std::numeric_limits<int>::max()) {
        millis = std::numeric_limits<int>::max();
    }
    if (sqlite3_busy_timeout(db, static_cast<int>(millis < 0 ? 0 : millis)) != SQLITE_OK) {
        return std::unexpected(engine_error(db));
    }
    return connection;
}

Connection::Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
    // Without this check, assigning a connection to itself would close the handle it is meant to
    // keep.
    if (this != &other) {
        sqlite3_close_v2(db_);
        db_ = std::exchange(other.db_, nullptr);
    }
    return *this;
}

Connection::~Connection() {
    // close_v2 defers the close until the last statement is finalised.
    sqlite3_close_v2(db_);
}

util::Status Connection::exec(std::string_view sql) {
    if (db_ == nullptr) {
        return std::unexpected(closed_error());
    }
    // sqlite3_exec needs zero-terminated text, which a string view does not promise. Unlike
    // prepare, it runs several statements from one text.
    std::string text(sql);
    char* message = nullptr;
    int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        // The engine allocated the message, so it is copied first and then released with the
        // engine's own free function.
        util::Error error{message != nullptr ? std::string(message) : sqlite3_errstr(rc)};
        sqlite3_free(message);
        return std::unexpected(std::move(error));
    }
    return {};
}

util::Result<Statement> Connection::prepare(std::string_view sql) {
    if (db_ == nullptr) {
        return std::unexpected(closed_error());
    }
    // The length is passed as an int, so a longer text has to be refused before the cast.
    if (sql.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        return util::fail("statement too long");
    }
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
    if (rc != SQLITE_OK) {
        return std::unexpected(engine_error(db_));
    }
    // Takes ownership before the checks below, so a rejected statement is finalised on return.
    Statement statement(stmt, db_);
    // Empty text or a lone comment compiles without an error but gives no statement.
    if (stmt == nullptr) {
        return util::fail("no statement in SQL text");
    }
    // `tail` points just past the first statement. After "SELECT 1; " a blank is left and
    // accepted; after "SELECT 1; SELECT 2" or a trailing comment other characters are left, and
    // the text is refused.
    std::string_view rest(tail, sql.data() + sql.size() - tail);
    if (rest.find_first_not_of(" \t\r\n;") != std::string_view::npos) {
        return util::fail("more than one statement in SQL text");
    }
    return statement;
}

util::Result<Statement> Connection::prepare(std::string_view sql,
                                            std::initializer_list<SqlParam> params) {
    auto statement = prepare(sql);
    if (!statement) {
        return statement;
    }
    if (auto bound = statement->bind_params(params); !bound) {
        return std::unexpected(bound.error());
    }
    return statement;
}

util::Status Connection::execute(std::string_view sql, std::initializer_list<SqlParam> params) {
    auto statement = prepare(sql, params);
    if (!statement) {
        return std::unexpected(statement.error());
    }
    // Rows the statement returns are discarded, and it is finalised when this function returns.
    return statement->run();
}

// Belongs to the connection, not to one statement: a later insert through any statement on it
// replaces the value. 0 also stands for a closed connection.
std::int64_t Connection::last_insert_rowid() const {
    return db_ != nullptr ? sqlite3_last_insert_rowid(db_) : 0;
}

std::int64_t Connection::changes() const {
    return db_ != nullptr ? sqlite3_changes64(db_) : 0;
}

// --- Statement ---

Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)), db_(std::exchange(other.db_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        // The statement held so far is finalised before the other is taken over; otherwise it
        // would leak.
        sqlite3_finalize(stmt_);
        stmt_ = std::exchange(other.stmt_, nullptr);
        db_ = std::exchange(other.db_, nullptr);
    }
    return *this;
}

Statement::~Statement() {
    sqlite3_finalize(stmt_);
}

util::Status Statement::check_bind(int rc) const {
    if (rc != SQLITE_OK) {
        // An index outside the statement's parameters gets a fixed message, so the caller can tell
        // it from other engine errors.
        if (rc == SQLITE_RANGE) {
            return util::fail("parameter index out of range");
        }
        return std::unexpected(engine_error(db_));
    }
    return {};
}

util::Status Statement::bind_int(int index, std::int64_t value) {
    if (stmt_ == nullptr) {
        return std::unexpected(closed_error());
    }
    return check_bind(sqlite3_bind_int64(stmt_, index, value));
}

util::Status Statement::bind_double(int index, double value) {
    if (stmt_ == nullptr) {
        return std::unexpected(closed_error());
    }
    return check_bind(sqlite3_bind_double(stmt_, index, value));
}

util::Status Statement::bind_text(int index, std::string_view value) {
    if (stmt_ == nullptr) {
        return std::unexpected(closed_error());
    }
    // The engine copies the text, so the caller's buffer may go away before the statement runs.
    return check_bind(sqlite3_bind_text64(stmt_, index, value.data(), value.size(),
                                          SQLITE_TRANSIENT, SQLITE_UTF8));
}

util::Status Statement::bind_null(int index) {
    if (stmt_ == nullptr) {
        return std::unexpected(closed_error());
    }
    return check_bind(sqlite3_bind_null(stmt_, index));
}

util::Status Statement::bind_optional_text(int index,
                                           const std::optional<std::string_view>& value) {
    return value ? bind_text(index, *value) : bind_null(index);
}

util::Status Statement::bind_params(std::initializer_list<SqlParam> params) {
    // SQLite numbers parameters from 1. Reset keeps earlier bindings, so a list shorter than last
    // time leaves the old values in the remaining positions.
    int index = 1;
    for (const SqlParam& param : params) {
        util::Status bound = std::visit(
            [&](const auto& value) -> util::Status {
                using T = std::decay_t<decltype(value)>;
                // A parameter that holds no value is bound as NULL.
                if constexpr (std::is_same_v<T, std::monostate>) {
                    return bind_null(index);
                } else if constexpr (std::is_same_v<T, std::int64_t>) {
                    return bind_int(index, value);
                } else if constexpr (std::is_same_v<T, double>) {
                    return bind_double(index, value);
                } else {
                    return bind_text(index, value);
                }
            },
            param.value_);
        if (!bound) {
            return bound;
        }
        ++index;
    }
    return {};
}

// Returns true while a row is ready to read and false once the statement has finished. Values of a
// row must be read before the next step.
util::Result<bool> Statement::step() {
    if (stmt_ == nullptr) {
        return std::unexpected(closed_error());
    }
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) {
        return true;
    }
    if (rc == SQLITE_DONE) {
        return false;
    }
    // The message is copied before the reset, which is another call on the same connection.
    util::Error error = engine_error(db_);
    // A failed step leaves the statement to be reset before its next use.
    sqlite3_reset(stmt_);
    return std::unexpected(std::move(error));
}

// Steps until the statement is done, so one that returns rows also runs to its end.
util::Status Statement::run() {
    while (true) {
        auto row = step();
        if (!row) {
            return std::unexpected(row.error());
        }
        if (!*row) {
            return {};
        }
    }
}

void Statement::reset() {
    if (stmt_ != nullptr) {
        // The return code is ignored because sqlite3_reset repeats the error of the last step,
        // which step() has already returned. Bound values stay in place.
        sqlite3_reset(stmt_);
    }
}

std::string Statement::column_name(int index) const {
    const char* name = stmt_ != nullptr ? sqlite3_column_name(stmt_, index) : nullptr;
    return name != nullptr ? std::string(name) : std::string();
}

// A closed statement reads as null. The index is not checked here, so it must be valid for the
// current row.
bool Statement::column_is_null(int index) const {
    return stmt_ == nullptr || sqlite3_column_type(stmt_, index) == SQLITE_NULL;
}

util::Status Statement::check_column(int index, int wanted_type, bool accept_integer,
                                     bool accept_null) const {
    if (stmt_ == nullptr) {
        return std::unexpected(closed_error());
    }
    // The data count is 0 when no row is current, so a read before the first step or after the
    // last row fails here as an invalid index.
    if (index < 0 || index >= sqlite3_data_count(stmt_)) {
        return util::fail("invalid column index: " + util::format_int(index));
    }
    int type = sqlite3_column_type(stmt_, index);
    if (type == wanted_type || (accept_integer && type == SQLITE_INTEGER) ||
        (accept_null && type == SQLITE_NULL)) {
        return {};
    }
    // Text in a column read as an integer gives, for example, "invalid column type Text at index:
    // 2, name: place_id".
    return util::fail("invalid column type " + std::string(storage_class_name(type)) +
                      " at index: " + util::format_int(index) + ", name: " + column_name(index));
}

util::Result<std::int64_t> Statement::column_int(int index) const {
    if (auto ok = check_column(index, SQLITE_INTEGER, false, false); !ok) {
        return std::unexpected(ok.error());
    }
    return sqlite3_column_int64(stmt_, index);
}

util::Result<double> Statement::column_double(int index) const {
    // Integers are accepted because a whole number can be stored as one; 120 is then read as
    // 120.0.
    if (auto ok = check_column(index, SQLITE_FLOAT, true, false); !ok) {
        return std::unexpected(ok.error());
    }
    return sqlite3_column_double(stmt_, index);
}

util::Result<std::string> Statement::column_text(int index) const {
    if (auto ok = check_column(index, SQLITE_TEXT, false, false); !ok) {
        return std::unexpected(ok.error());
    }
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
    // The size is asked for after the text, as the text call may convert the value and change its
    // length. Using it keeps zero bytes inside the text, and the copy outlives the next step.
    int size = sqlite3_column_bytes(stmt_, index);
    if (bytes == nullptr) {
        // Only an out-of-memory condition gives no text for a TEXT value.
        return std::unexpected(engine_error(db_));
    }
    return std::string(bytes, static_cast<std::size_t>(size));
}

util::Result<std::optional<std::int64_t>> Statement::column_optional_int(int index) const {
    if (auto ok = check_column(index, SQLITE_INTEGER, false, true); !ok) {
        return std::unexpected(ok.error());
    }
    // NULL has passed the check above, so it must be told apart here; the engine would read it as
    // 0.
    if (sqlite3_column_type(stmt_, index) == SQLITE_NULL) {
        return std::optional<std::int64_t>{};
    }
    return std::optional<std::int64_t>{sqlite3_column_int64(stmt_, index)};
}

util::Result<std::optional<double>> Statement::column_optional_double(int index) const {
    if (auto ok = check_column(index, SQLITE_FLOAT, true, true); !ok) {
        return std::unexpected(ok.error());
    }
    if (sqlite3_column_type(stmt_, index) == SQLITE_NULL) {
        return std::optional<double>{};
    }
    return std::optional<double>{sqlite3_column_double(stmt_, index)};
}

util::Result<std::optional<std::string>> Statement::column_optional_text(int index) const {
    if (auto ok = check_column(index, SQLITE_TEXT, false, true); !ok) {
        return std::unexpected(ok.error());
    }
    if (sqlite3_column_type(stmt_, index) == SQLITE_NULL) {
        return std::optional<std::string>{};
    }
    auto text = column_text(index);
    if (!text) {
        return std::unexpected(text.error());
    }
    return std::optional<std::string>{std::move(*text)};
}

// --- Transaction ---

util::Result<Transaction> Transaction::begin(Connection& connection) {
    // A deferred transaction takes no lock until its first read or write. SQLite does not nest
    // BEGIN, so starting a second one on the same connection fails.
    if (auto begun = connection.exec("BEGIN DEFERRED"); !begun) {
        return std::unexpected(begun.error());
    }
    return Transaction(&connection);
}

Transaction::Transaction(Transaction&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)) {}

Transaction::~Transaction() {
    // Still set when neither commit nor rollback has ended the transaction, as on an early return
    // or an exception. A destructor cannot report a failed rollback, so the result is dropped.
    if (connection_ != nullptr) {
        (void)connection_->exec("ROLLBACK");
    }
}

util::Status Transaction::commit() {
    if (connection_ == nullptr) {
        return util::fail("transaction already ended");
    }
    auto committed = connection_->exec("COMMIT");
    // The pointer is cleared only on success, which keeps the destructor from rolling back a
    // finished transaction and makes a second commit fail.
    if (committed) {
        connection_ = nullptr;
    }
    // A failed COMMIT leaves the transaction open; the destructor or rollback() ends it.
    return committed;
}

util::Status Transaction::rollback() {
    if (connection_ == nullptr) {
        return util::fail("transaction already ended");
    }
    // Cleared before the statement runs, so the destructor does not try again even if this
    // rollback fails.
    Connection* connection = std::exchange(connection_, nullptr);
    return connection->exec("ROLLBACK");
}

} // namespace movanith::library
