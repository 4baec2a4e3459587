#pragma once

#include "util/error.hpp"

#include <boost/uuid/uuid.hpp>
#include <spdlog/logger.h>
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

// Copying, checking, importing and restoring the database file. Everything here works on a plain
// SQLite connection, so that the database service runs it under its own connection lock.
namespace kestrino::service::db {

struct SqliteClose {
    void operator()(sqlite3* conn) const noexcept { sqlite3_close_v2(conn); }
};
using SqliteConnection = std::unique_ptr<sqlite3, SqliteClose>;

// Opens `path` with the hub's connection settings: read-write, created when missing, URI names,
// no SQLite mutex (the caller's lock serialises use), extended result codes, 5000 ms busy
// time-out. Error: the SQLite message.
util::Result<SqliteConnection> db_open_connection(const std::filesystem::path& path);

// SQLite's online backup of `source`'s main database over the file `target`, 100 pages a step
// without pause; a busy or locked step ends it as an error. `target` holds exactly the source's
// content afterwards, in rollback journal mode whatever the source's mode: one self-contained
// file, to which no reader adds a -wal or -shm file.
util::Result<void> db_online_copy(sqlite3* source, const std::filesystem::path& target);

// The online copy of the live database into `temp_db`. Error: "Failed to backup database" over
// the SQLite error. The caller holds the connection lock.
util::Result<void> db_backup_to_temp(sqlite3* live, const std::filesystem::path& temp_db);

// One image file named by the rows of a database: image_file_path(uuid, data_format).
struct DbImageFile {
    boost::uuids::uuid uuid{};
    int data_format = 0;  // a stored code outside int's range as -1, which names no known format either
};

// The image rows of a database file (a copy, read only): the files they name in id order, rows
// whose uuid is no 16-byte value left out, and the largest id (0 when there is no row).
struct DbImageFiles {
    std::vector<DbImageFile> files;
    std::int64_t max_id = 0;
};
util::Result<DbImageFiles> db_image_files(const std::filesystem::path& file);
// The same of an open connection (the caller holds its lock).
util::Result<DbImageFiles> db_image_files(sqlite3* conn);

// Checks a database file from outside before it may replace the live one, reading it only, with
// SQLite's defensive mode on: it must pass "PRAGMA quick_check", and its schema version, when it
// has one, must be known (at most `known_version`; "Db format is too new" otherwise). The version
// (0 without one).
util::Result<std::uint64_t> db_check_import(const std::filesystem::path& file, std::uint64_t known_version);

// Opens a database file and brings it to the current schema, without any recovery.
using DbMigrate = std::function<util::Result<SqliteConnection>(const std::filesystem::path&)>;

// Builds a new database at `target` with `migrate` (whatever the file held is replaced) and copies
// into it, column by column, the rows of its tables (all but `metadata`, and the image counts,
// which `target`'s own triggers make from the copied rows) from the checked file `archive` at
// schema `version`, attached read-only with its schema untrusted: nothing of the archive's schema
// (views, triggers, indexes, other tables) reaches `target`, and nothing in it runs. Each table
// the hub's schema has must be an ordinary table of `archive` with every column
// of the hub's one; at version 0 the archive holds none of them and nothing is copied. `target`
// ends in rollback journal mode. Errors name the table or column that is not the hub's, or are
// "Failed to open the archive's database", "Failed to read the archive's schema", "Failed to copy
// the archive's rows" or "Failed to finish the database" over SQLite's cause, or the migration's.
util::Result<void> db_rebuild_import(const std::filesystem::path& archive, std::uint64_t version,
                                     const std::filesystem::path& target, const DbMigrate& migrate);

struct DbImportFiles {
    std::filesystem::path db;        // the live database file
    std::filesystem::path incoming;  // the checked file that is to replace it, on the same file system
    std::filesystem::path previous;  // where the live database is kept meanwhile, on the same file system
};

// Replaces the live database by `files.incoming`; the caller holds the connection lock for the
// whole call and `live` is its connection, replaced here:
//   1. the online copy of the live database into `files.previous` ("Failed to backup database");
//   2. an in-memory placeholder takes the live connection's place ("Failed to open dummy database");
//   3. the incoming file is renamed over the database file and migrated with `migrate`; its
//      connection becomes the live one and the previous copy is removed.
// When step 3 fails, the previous database is put back (db_restore_backup) and the error is
// "Failed to import database" over the cause. Failures before step 3 leave everything as it was.
util::Result<void> db_import_file(SqliteConnection& live, const DbImportFiles& files, const DbMigrate& migrate,
                                  spdlog::logger& log);

// Puts `files.previous` back as `files.db`: renamed (the same file system), or copied when the
// rename fails anyway, then opened with `migrate`, which never deletes it. Error: "Failed to
// restore database" over the cause; the kept copy then stays where it is.
util::Result<SqliteConnection> db_restore_backup(const DbImportFiles& files, const DbMigrate& migrate,
                                                 spdlog::logger& log);

}  // namespace kestrino::service::db
