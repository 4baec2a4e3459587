#include "service/db/db_backup.hpp"

#include "platform/fs.hpp"
#include "service/db/page_counts.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace kestrino::service::db {

namespace {

constexpr int kPagesPerStep = 100;
constexpr int kBusyTimeoutMs = 5000;

util::Error sqlite_error(sqlite3* conn) {
    return util::Error{conn != nullptr ? sqlite3_errmsg(conn) : "out of memory"};
}

util::Error sqlite_error(int rc) { return util::Error{sqlite3_errstr(rc)}; }

using StmtGuard = std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)>;

util::Result<StmtGuard> prepare(sqlite3* conn, std::string_view sql, std::initializer_list<std::string_view> args = {}) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(conn, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK)
        return sqlite_error(conn);
    StmtGuard guard{stmt, sqlite3_finalize};
    int index = 0;
    for (const auto arg : args) {
        if (sqlite3_bind_text(stmt, ++index, arg.data(), static_cast<int>(arg.size()), SQLITE_TRANSIENT) != SQLITE_OK)
            return sqlite_error(conn);
    }
    return guard;
}

// The rows of a statement, every column as text (NULL as an empty text).
util::Result<std::vector<std::vector<std::string>>> rows_of(sqlite3* conn, std::string_view sql,
                                                            std::initializer_list<std::string_view> args = {}) {
    auto stmt = prepare(conn, sql, args);
    if (!stmt) return stmt.error();
    std::vector<std::vector<std::string>> rows;
    for (;;) {
        const int step = sqlite3_step(stmt->get());
        if (step == SQLITE_DONE) return rows;
        if (step != SQLITE_ROW) return sqlite_error(conn);
        auto& row = rows.emplace_back();
        for (int i = 0; i < sqlite3_column_count(stmt->get()); ++i) {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt->get(), i));
            row.emplace_back(text != nullptr ? text : "");
        }
    }
}

util::Result<void> exec(sqlite3* conn, std::string_view sql, std::initializer_list<std::string_view> args = {}) {
    auto rows = rows_of(conn, sql, args);
    if (!rows) return rows.error();
    return {};
}

// Closes a connection, reporting what SQLite could not finish (a journal left, a statement open).
util::Result<void> close_connection(SqliteConnection conn) {
    sqlite3* raw = conn.release();
    if (sqlite3_close(raw) == SQLITE_OK) return {};
    auto error = sqlite_error(raw);
    sqlite3_close_v2(raw);
    return error;
}

// Copies a file byte for byte through a temporary file beside `target`, renamed over it at the end.
util::Result<void> copy_file_durably(const std::filesystem::path& from, const std::filesystem::path& target) {
    auto in = platform::open_file(from, platform::OpenFor::read);
    if (!in) return in.error();
    auto out = platform::TempFile::create(target.parent_path(), target.filename().string() + ".copy", 0644);
    if (!out) return out.error();
    std::vector<std::byte> buf(1 << 20);
    for (;;) {
        const auto n = platform::read_some(in->get(), buf);
        if (!n) return n.error();
        if (*n == 0) break;
        if (auto r = platform::write_all(out->fd(), std::span{buf}.first(*n)); !r) return r;
    }
    return out->commit(target);
}

}  // namespace

util::Result<SqliteConnection> db_open_connection(const std::filesystem::path& path) {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &raw,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                                   nullptr);
    SqliteConnection conn{raw};
    if (rc != SQLITE_OK) return sqlite_error(raw);
    sqlite3_extended_result_codes(raw, 1);
    sqlite3_busy_timeout(raw, kBusyTimeoutMs);
    return conn;
}

util::Result<void> db_online_copy(sqlite3* source, const std::filesystem::path& target) {
    auto dest = db_open_connection(target);
    if (!dest) return dest.error();
    sqlite3_backup* backup = sqlite3_backup_init(dest->get(), "main", source, "main");
    if (backup == nullptr) return sqlite_error(dest->get());
    int rc = SQLITE_OK;
    do {
        rc = sqlite3_backup_step(backup, kPagesPerStep);
    } while (rc == SQLITE_OK);
    const int finish = sqlite3_backup_finish(backup);
    if (rc != SQLITE_DONE) return sqlite_error(rc);
    if (finish != SQLITE_OK) return sqlite_error(finish);
    // The copy's header carries the source's journal mode: a copy of a write-ahead-logged database
    // would be one too, and every reader would add a -wal and a -shm file beside it. The read
    // makes the connection see the copied header before the mode is switched back.
    if (auto r = exec(dest->get(), "SELECT count(*) FROM sqlite_schema;"); !r) return r;
    if (auto r = exec(dest->get(), "PRAGMA journal_mode = DELETE;"); !r) return r;
    if (auto r = close_connection(std::move(*dest)); !r) return std::move(r.error()).context("Failed to close the copy");
    return {};
}

util::Result<void> db_backup_to_temp(sqlite3* live, const std::filesystem::path& temp_db) {
    if (auto r = db_online_copy(live, temp_db); !r) return std::move(r.error()).context("Failed to backup database");
    return {};
}

util::Result<DbImageFiles> db_image_files(const std::filesystem::path& file) {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    SqliteConnection conn{raw};
    if (rc != SQLITE_OK) return sqlite_error(raw);
    return db_image_files(raw);
}

util::Result<DbImageFiles> db_image_files(sqlite3* raw) {
    auto stmt = prepare(raw, "SELECT id, uuid, data_format FROM image_data ORDER BY id;");
    if (!stmt) return stmt.error();
    DbImageFiles out;
    for (;;) {
        const int step = sqlite3_step(stmt->get());
        if (step == SQLITE_DONE) return out;
        if (step != SQLITE_ROW) return sqlite_error(raw);
        out.max_id = sqlite3_column_int64(stmt->get(), 0);
        if (sqlite3_column_type(stmt->get(), 1) != SQLITE_BLOB || sqlite3_column_bytes(stmt->get(), 1) != 16) continue;
        DbImageFile image;
        std::memcpy(image.uuid.data, sqlite3_column_blob(stmt->get(), 1), 16);
        const auto format = sqlite3_column_int64(stmt->get(), 2);
        image.data_format = format >= INT_MIN && format <= INT_MAX ? static_cast<int>(format) : -1;
        out.files.push_back(image);
    }
}

namespace {

// A database file from an archive is one file: a -wal or -shm beside it is never its own, and a
// read-only connection to a WAL-mode file creates both and cannot remove them when it closes.
// Left there, they would be read as part of the next file checked under the same name.
void remove_side_files(const std::filesystem::path& file) {
    std::error_code ec;
    for (const char* suffix : {"-wal", "-shm"}) std::filesystem::remove(file.string() + suffix, ec);
}

// A file from outside: its schema must not be able to run anything against this connection.
void distrust_schema(sqlite3* conn) {
    sqlite3_db_config(conn, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(conn, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
}

// Runs statements one after the other, stopping at the first failing one.
util::Result<void> exec_script(sqlite3* conn, const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return {};
    util::Error error{message != nullptr ? message : sqlite3_errmsg(conn)};
    sqlite3_free(message);
    return error;
}

}  // namespace

util::Result<std::uint64_t> db_check_import(const std::filesystem::path& file, std::uint64_t known_version) {
    remove_side_files(file);
    struct RemoveSideFiles {
        const std::filesystem::path& file;
        ~RemoveSideFiles() { remove_side_files(file); }
    } after_close{file};  // declared before the connection, so it runs after the close
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    SqliteConnection conn{raw};
    if (rc != SQLITE_OK) return sqlite_error(raw);
    distrust_schema(raw);

    auto check = rows_of(raw, "PRAGMA quick_check;");
    if (!check) return check.error();
    if (check->empty() || check->front().front() != "ok")
        return util::Error{"The database fails its integrity check", util::ErrorKind::invalid_input};

    auto has_metadata = rows_of(raw, "SELECT name FROM sqlite_schema WHERE type = 'table' AND name = 'metadata';");
    if (!has_metadata) return has_metadata.error();
    if (has_metadata->empty()) return 0;  // version 0: the migration starts from the beginning
    auto version = rows_of(raw, "SELECT value FROM metadata WHERE key = 'db_version';");
    if (!version) return version.error();
    if (version->empty()) return 0;
    std::string_view text = version->front().front();
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    std::uint64_t number = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size())
        return util::Error{"Failed to parse db version", util::ErrorKind::invalid_input};
    if (number > known_version) return util::Error{"Db format is too new", util::ErrorKind::invalid_input};
    return number;
}

namespace {

// "file:" URI of a path, opened read-only; every byte that could end or escape the path is
// percent-encoded.
std::string read_only_uri(const std::filesystem::path& path) {
    std::string uri = "file:";
    for (const unsigned char c : path.string()) {
        if (std::isalnum(c) != 0 || std::strchr("/-._~", c) != nullptr)
            uri += static_cast<char>(c);
        else
            uri += fmt::format("%{:02X}", c);
    }
    return uri + "?mode=ro";
}

// Whether the archive's table `table` is an ordinary table with every column of the hub's one.
util::Result<void> check_archive_table(sqlite3* conn, const std::string& table) {
    constexpr const char* kFailed = "Failed to read the archive's schema";
    auto kind = rows_of(conn, "SELECT type FROM pragma_table_list(?1) WHERE schema = 'archive';", {table});
    if (!kind) return std::move(kind.error()).context(kFailed);
    if (kind->empty()) return util::Error{fmt::format("The archive has no table '{}'", table), util::ErrorKind::invalid_input};
    if (kind->front().front() != "table")
        return util::Error{fmt::format("The archive's '{}' is no ordinary table", table), util::ErrorKind::invalid_input};
    auto own = rows_of(conn, "SELECT name FROM pragma_table_info(?1, 'main');", {table});
    if (!own) return std::move(own.error()).context(kFailed);
    auto theirs = rows_of(conn, "SELECT name FROM pragma_table_xinfo(?1, 'archive') WHERE hidden = 0;", {table});
    if (!theirs) return std::move(theirs.error()).context(kFailed);
    for (const auto& column : *own) {
        const auto& name = column.front();
        const bool found = std::any_of(theirs->begin(), theirs->end(), [&](const auto& row) {
            return std::equal(name.begin(), name.end(), row.front().begin(), row.front().end(),
                              [](char a, char b) { return std::tolower(a) == std::tolower(b); });
        });
        if (!found)
            return util::Error{fmt::format("The archive's table '{}' has no column '{}'", table, name),
                               util::ErrorKind::invalid_input};
    }
    return {};
}

// Copies the rows of the hub's tables from the attached archive into the main database, in one
// transaction.
util::Result<void> copy_known_rows(sqlite3* conn, std::uint64_t version) {
    // The hub's tables in the order its migration made them: image rows before the counters, whose
    // rows the insert trigger makes and which are then replaced by the archive's own.
    constexpr const char* kFailed = "Failed to copy the archive's rows";
    // The image counts are not copied: an archive from before them has none, and the insert
    // trigger counts the copied rows.
    auto tables = rows_of(conn, "SELECT name FROM main.sqlite_schema WHERE type = 'table' AND name != 'metadata' "
                                "AND name != ?1 AND name NOT LIKE 'sqlite%' ORDER BY rowid;", {kPageCountTable});
    if (!tables) return std::move(tables.error()).context(kFailed);
    if (version == 0) return {};  // no table of the hub's yet: nothing to copy
    for (const auto& row : *tables) {
        if (auto r = check_archive_table(conn, row.front()); !r) return r;
    }
    if (auto r = exec(conn, "BEGIN;"); !r) return std::move(r.error()).context(kFailed);
    for (const auto& row : *tables) {
        const auto& table = row.front();
        auto columns = rows_of(conn, "SELECT name FROM pragma_table_info(?1, 'main');", {table});
        if (!columns) return std::move(columns.error()).context(kFailed);
        std::string list;
        for (const auto& column : *columns) list += (list.empty() ? "\"" : ", \"") + column.front() + "\"";
        const auto sql = fmt::format("DELETE FROM main.\"{0}\"; INSERT INTO main.\"{0}\" ({1}) SELECT {1} FROM archive.\"{0}\";",
                                     table, list);
        if (auto r = exec_script(conn, sql); !r) return std::move(r.error()).context(kFailed);
    }
    if (auto r = exec(conn, "COMMIT;"); !r) return std::move(r.error()).context(kFailed);
    return {};
}

}  // namespace

util::Result<void> db_rebuild_import(const std::filesystem::path& archive, std::uint64_t version,
                                     const std::filesystem::path& target, const DbMigrate& migrate) {
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
        std::error_code ec;
        std::filesystem::remove(target.string() + suffix, ec);
    }
    struct RemoveSideFiles {
        const std::filesystem::path& file;
        ~RemoveSideFiles() { remove_side_files(file); }
    } after_close{archive};  // a read-only reader of a WAL-mode archive leaves them
    auto made = migrate(target);
    if (!made) return made.error();
    distrust_schema(made->get());
    if (auto r = exec(made->get(), "ATTACH DATABASE ?1 AS archive;", {read_only_uri(archive)}); !r)
        return std::move(r.error()).context("Failed to open the archive's database");
    if (auto r = copy_known_rows(made->get(), version); !r) return r;
    for (const char* sql : {"DETACH DATABASE archive;", "PRAGMA journal_mode = DELETE;"}) {
        if (auto r = exec(made->get(), sql); !r) return std::move(r.error()).context("Failed to finish the database");
    }
    if (auto r = close_connection(std::move(*made)); !r) return std::move(r.error()).context("Failed to finish the database");
    return {};
}

util::Result<SqliteConnection> db_restore_backup(const DbImportFiles& files, const DbMigrate& migrate,
                                                 spdlog::logger& log) {
    std::error_code ec;
    std::filesystem::rename(files.previous, files.db, ec);
    if (ec) {
        log.error("Faile to rename file: {}", ec.message());
        // Never lose the copy: put a copy in place and keep the original until that succeeded.
        if (auto r = copy_file_durably(files.previous, files.db); !r)
            return std::move(r.error()).context("Failed to restore database");
        std::filesystem::remove(files.previous, ec);
    }
    auto conn = migrate(files.db);
    if (!conn) return std::move(conn.error()).context("Failed to restore database");
    return conn;
}

util::Result<void> db_import_file(SqliteConnection& live, const DbImportFiles& files, const DbMigrate& migrate,
                                  spdlog::logger& log) {
    if (auto r = db_online_copy(live.get(), files.previous); !r)
        return std::move(r.error()).context("Failed to backup database");
    auto placeholder = db_open_connection(":memory:");
    if (!placeholder) return std::move(placeholder.error()).context("Failed to open dummy database");
    live = std::move(*placeholder);  // closes the live file

    auto imported = [&]() -> util::Result<SqliteConnection> {
        std::error_code ec;
        std::filesystem::rename(files.incoming, files.db, ec);
        if (ec) return util::Error::from_system(ec);
        return migrate(files.db);
    }();
    if (imported) {
        live = std::move(*imported);
        std::error_code ec;
        std::filesystem::remove(files.previous, ec);
        return {};
    }
    log.error("Failed to import database: {}", imported.error().message());
    auto restored = db_restore_backup(files, migrate, log);
    if (!restored) return std::move(restored.error()).context("Failed to import database");
    live = std::move(*restored);
    return std::move(imported.error()).context("Failed to import database");
}

}  // namespace kestrino::service::db
