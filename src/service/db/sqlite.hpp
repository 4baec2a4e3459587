#pragma once

#include "util/error.hpp"

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrino::service::db {

// A statement failed inside an operation; the operation puts its own message in front and returns
// it as a util::Error. It is SQLite's boundary and never leaves the database folder: the operations
// (run_operation) catch it, after the lock is released and any open transaction rolled back.
class SqlError : public std::runtime_error {
public:
    explicit SqlError(const std::string& message, util::ErrorKind kind = util::ErrorKind::io)
        : std::runtime_error{message}, kind_{kind} {}
    util::ErrorKind kind() const noexcept { return kind_; }

private:
    util::ErrorKind kind_;
};

struct StmtDeleter {
    void operator()(sqlite3_stmt* stmt) const noexcept { sqlite3_finalize(stmt); }
};
using StmtPtr = std::unique_ptr<sqlite3_stmt, StmtDeleter>;

// A view of one prepared statement with checked binding and stepping. Binding is by parameter
// name (":name"); every failure throws SqlError with SQLite's message.
class Stmt {
public:
    Stmt(sqlite3* db, sqlite3_stmt* stmt) noexcept : db_{db}, stmt_{stmt} {}

    Stmt& bind(const char* name, std::int64_t value);
    Stmt& bind(const char* name, std::string_view text);
    Stmt& bind_blob(const char* name, std::span<const std::uint8_t> bytes);

    // Steps once: true while a row is there, false when done.
    bool step();
    // Steps to the end, ignoring rows.
    void run();

    sqlite3_stmt* get() const noexcept { return stmt_; }

private:
    int index_of(const char* name) const;

    sqlite3* db_;
    sqlite3_stmt* stmt_;
};

// One open SQLite connection with a cache of prepared statements for the fixed statement texts.
// Not thread-safe: the Database lock serialises every use.
class Connection {
public:
    Connection() = default;
    explicit Connection(sqlite3* db) noexcept : db_{db} {}
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    sqlite3* get() const noexcept { return db_; }
    explicit operator bool() const noexcept { return db_ != nullptr; }

    // Runs a batch of statements without results; stops at the first failing one.
    void exec(const std::string& sql);

    // A fresh statement, finalised when the result dies.
    StmtPtr prepare(std::string_view sql);

    // A statement of fixed text, prepared once and reused; it comes back reset and unbound, and
    // is reset again when the guard dies.
    class Cached {
    public:
        explicit Cached(sqlite3* db, sqlite3_stmt* stmt) noexcept : stmt_{db, stmt} {}
        Cached(const Cached&) = delete;
        Cached& operator=(const Cached&) = delete;
        ~Cached() {
            sqlite3_reset(stmt_.get());
            sqlite3_clear_bindings(stmt_.get());
        }
        Stmt* operator->() noexcept { return &stmt_; }
        Stmt& operator*() noexcept { return stmt_; }

    private:
        Stmt stmt_;
    };
    Cached cached(std::string_view sql);

    // Whether a transaction is open (a failed batch may leave one).
    bool in_transaction() const noexcept { return db_ != nullptr && sqlite3_get_autocommit(db_) == 0; }
    // Rolls back an open transaction, if any; failures are ignored (the next BEGIN will report).
    void rollback_if_open() noexcept;

    // Gives the raw connection up to a caller that replaces it (a database import); the cached
    // statements are finalised first, since they belong to the connection being handed over.
    sqlite3* release() noexcept;

private:
    void close() noexcept;

    static constexpr std::size_t kCacheSize = 16;
    sqlite3* db_ = nullptr;
    std::vector<std::pair<std::string, StmtPtr>> cache_;  // most recently used last
};

// Column readers that check the stored type; nullopt when the value does not have it.
std::optional<std::int64_t> column_int(sqlite3_stmt* stmt, int col);
std::optional<std::string> column_text(sqlite3_stmt* stmt, int col);  // TEXT only
std::optional<std::string> column_text_or_blob(sqlite3_stmt* stmt, int col);
std::optional<std::vector<std::uint8_t>> column_blob(sqlite3_stmt* stmt, int col);  // BLOB only
bool column_is_null(sqlite3_stmt* stmt, int col);

}  // namespace kestrino::service::db
