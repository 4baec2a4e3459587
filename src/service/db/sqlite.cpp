/*
 * Puts the SQLite C API behind owning types whose failed calls surface as SqlError. A Connection
 * hands out statements, either fresh ones that the caller owns or cached ones that it keeps
 * itself. A Stmt binds their parameters by name and steps through the rows, and the column readers
 * then take typed values from the current row. Cached statements belong to the connection, so it
 * finalises them before it closes or gives the handle away.
 */
#include "service/db/sqlite.hpp"

#include <algorithm>

namespace kestrino::service::db {

int Stmt::index_of(const char* name) const {
    // SQLite numbers parameters from 1 and answers 0 for an unknown name. The name includes its
    // prefix, as in ":serial_number".
    const int index = sqlite3_bind_parameter_index(stmt_, name);
    if (index == 0) throw SqlError{std::string{"no such parameter: "} + name};
    return index;
}

Stmt& Stmt::bind(const char* name, std::int64_t value) {
    if (sqlite3_bind_int64(stmt_, index_of(name), value) != SQLITE_OK) throw SqlError{sqlite3_errmsg(db_)};
    return *this;
}

Stmt& Stmt::bind(const char* name, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's buffer may go
    // before the statement is stepped.
    if (sqlite3_bind_text64(stmt_, index_of(name), text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) !=
        SQLITE_OK)
        throw SqlError{sqlite3_errmsg(db_)};
    return *this;
}

Stmt& Stmt::bind_blob(const char* name, std::span<const std::uint8_t> bytes) {
    // A zero-length blob still needs a non-null pointer, or SQLite stores NULL.
    static const std::uint8_t kEmpty = 0;
    const void* data = bytes.empty() ? &kEmpty : bytes.data();
    if (sqlite3_bind_blob64(stmt_, index_of(name), data, bytes.size(), SQLITE_TRANSIENT) != SQLITE_OK)
        throw SqlError{sqlite3_errmsg(db_)};
    return *this;
}

bool Stmt::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw SqlError{sqlite3_errmsg(db_)};
}

void Stmt::run() {
    while (step()) {
    }
}

// The source is left with a null handle, so its destructor closes nothing.
Connection::Connection(Connection&& other) noexcept
    : db_{std::exchange(other.db_, nullptr)}, cache_{std::move(other.cache_)} {}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        // What this object held is closed first, or the old handle would be lost when db_ is
        // overwritten.
        close();
        db_ = std::exchange(other.db_, nullptr);
        cache_ = std::move(other.cache_);
    }
    return *this;
}

Connection::~Connection() { close(); }

void Connection::close() noexcept {
    cache_.clear();  // statements first: a connection with live statements does not close
    // If a statement from prepare() is still alive, close_v2 puts off the real closing until that
    // one is finalised.
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = nullptr;
}

sqlite3* Connection::release() noexcept {
    cache_.clear();
    // From here on the destructor has nothing to close: the handle is the caller's to close.
    return std::exchange(db_, nullptr);
}

void Connection::exec(const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
        // The text is copied before the message is freed; freeing a null message does nothing.
        std::string text = message != nullptr ? message : sqlite3_errmsg(db_);
        sqlite3_free(message);
        throw SqlError{text};
    }
}

StmtPtr Connection::prepare(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    // The length is passed because a string_view need not end in a zero byte. With no tail pointer
    // asked for, anything after the first statement is ignored.
    if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK)
        throw SqlError{sqlite3_errmsg(db_)};
    return StmtPtr{stmt};
}

Connection::Cached Connection::cached(std::string_view sql) {
    auto it = std::ranges::find(cache_, sql, [](const auto& entry) -> std::string_view { return entry.first; });
    if (it != cache_.end()) {
        // A hit moves to the back and keeps the order of the rest: with A B C D, asking for B
        // leaves A C D B.
        std::rotate(it, it + 1, cache_.end());
    } else {
        // Prepared before anything is evicted, so a text that fails to compile leaves the cache as
        // it was.
        auto stmt = prepare(sql);
        // The front entry is the one unused for longest. Erasing it finalises its statement, so a
        // guard must not be held while other texts push its entry out.
        if (cache_.size() == kCacheSize) cache_.erase(cache_.begin());
        cache_.emplace_back(std::string{sql}, std::move(stmt));
    }
    return Cached{db_, cache_.back().second.get()};
}

void Connection::rollback_if_open() noexcept {
    if (in_transaction()) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

std::optional<std::int64_t> column_int(sqlite3_stmt* stmt, int col) {
    if (sqlite3_column_type(stmt, col) != SQLITE_INTEGER) return std::nullopt;
    return sqlite3_column_int64(stmt, col);
}

std::optional<std::string> column_text(sqlite3_stmt* stmt, int col) {
    // The type is checked before the value is read, as SQLite would otherwise convert a number to
    // text.
    if (sqlite3_column_type(stmt, col) != SQLITE_TEXT) return std::nullopt;
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, col));
    // The length comes from SQLite, so a text with zero bytes inside is kept whole.
    return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, col)));
}

std::optional<std::string> column_text_or_blob(sqlite3_stmt* stmt, int col) {
    const int type = sqlite3_column_type(stmt, col);
    if (type == SQLITE_TEXT) return column_text(stmt, col);
    if (type != SQLITE_BLOB) return std::nullopt;
    const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt, col));
    return std::string(data, static_cast<std::size_t>(sqlite3_column_bytes(stmt, col)));
}

std::optional<std::vector<std::uint8_t>> column_blob(sqlite3_stmt* stmt, int col) {
    if (sqlite3_column_type(stmt, col) != SQLITE_BLOB) return std::nullopt;
    const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, col));
    // For an empty blob SQLite returns a null pointer with length 0, which gives an empty vector,
    // not nullopt.
    return std::vector<std::uint8_t>(data, data + sqlite3_column_bytes(stmt, col));
}

bool column_is_null(sqlite3_stmt* stmt, int col) { return sqlite3_column_type(stmt, col) == SQLITE_NULL; }

}  // namespace kestrino::service::db
