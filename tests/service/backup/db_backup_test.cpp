/*
 * Runs the hub's database copy, check, rebuild and import functions on real SQLite files in a
 * temporary folder and judges them by the rows, header bytes, side files and log text they leave.
 * A one-column table `t` marks which database a connection is looking at: its rows say "live",
 * "old" or "new". Import tests first write and close the incoming file, then hand over the open
 * live connection with the three paths, and read the same connection variable again afterwards.
 * Migration is passed in as a function, so a test can make it fail at a chosen moment.
 */
#include "service/db/db_backup.hpp"

#include "service/backup/sqlite_store.hpp"
#include "support/capturing_logger.hpp"
#include "support/temp_dir.hpp"
#include "util/gcc12_bogus_warning.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

namespace kestrino::service::db {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;

// The values of one column of a database, in row order.
std::vector<std::string> column(sqlite3* conn, const std::string& sql) {
    std::vector<std::string> out;
    // Stays null when the statement does not compile, so the early return has nothing to finalize.
    // That return yields SQLite's message in angle brackets as the only row, and a failed matcher
    // then prints the reason rather than an empty list.
    sqlite3_stmt* stmt = nullptr;
    KESTRINO_GCC12_BOGUS_WARNING_BEGIN("-Wrestrict")
    if (sqlite3_prepare_v2(conn, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) return {"<" + std::string{sqlite3_errmsg(conn)} + ">"};
    KESTRINO_GCC12_BOGUS_WARNING_END
    while (sqlite3_step(stmt) == SQLITE_ROW) out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
    // SQLite cannot fully close a connection while one of its statements is unfinalized, and
    // callers go on to close theirs and look at the files.
    sqlite3_finalize(stmt);
    return out;
}

// Sorted by name, so expectations do not depend on insertion order: "in the log" comes before
// "live".
std::vector<std::string> names(sqlite3* conn) { return column(conn, "SELECT name FROM t ORDER BY name;"); }

// Adds one row to `t` and keeps the rows already there. The name is pasted into the SQL, so it
// must hold no single quote. Callers that only want the file discard the result, which closes the
// connection at once.
SqliteConnection database_with(const fs::path& path, const std::string& name) {
    auto conn = test::migrate(path).value();
    test::exec(conn.get(), "CREATE TABLE IF NOT EXISTS t (name TEXT); INSERT INTO t VALUES ('" + name + "');").value();
    return conn;
}

class DbBackupTest : public testing::Test {
protected:
    // Members are initialized in declaration order: `files_` builds its paths from this folder and
    // `log_` writes into `log_text_`, so both must come after what they use.
    test::TempDir dir_;
    std::ostringstream log_text_;
    std::shared_ptr<spdlog::logger> log_ = test::capturing_logger(log_text_, "kestrino::service::db");
    DbImportFiles files_{.db = dir_ / "db.sqlite3", .incoming = dir_ / "db.sqlite3.incoming",
                         .previous = dir_ / "db.sqlite3.previous"};
};

TEST_F(DbBackupTest, OnlineCopyReplacesWhatTheTargetHeld) {
    auto live = database_with(files_.db, "live");
    // SQLite takes an empty file for an empty database, so the migration on the next line can turn
    // this one into a real target with a row of its own.
    test::write_file(dir_ / "copy.sqlite3", "");
    { database_with(dir_ / "copy.sqlite3", "stale"); }
    ASSERT_TRUE(db_backup_to_temp(live.get(), dir_ / "copy.sqlite3"));
    auto copy = db_open_connection(dir_ / "copy.sqlite3").value();
    EXPECT_THAT(names(copy.get()), testing::ElementsAre("live"));
}

// The copy of the hub's write-ahead-logged database is one self-contained file: in rollback
// journal mode (header bytes 18 and 19 are 1), so that no reader adds a -wal or -shm beside it.
TEST_F(DbBackupTest, OnlineCopyOfAWalDatabaseIsOneFile) {
    auto live = database_with(files_.db, "live");
    // The insert follows the switch to WAL and `live` stays open, so the row is still in the -wal
    // file when the copy is made. Copying the main file alone would miss it.
    test::exec(live.get(), "PRAGMA journal_mode = WAL; INSERT INTO t VALUES ('in the log');").value();
    const auto copy = dir_ / "copy.sqlite3";
    ASSERT_TRUE(db_backup_to_temp(live.get(), copy));
    const auto bytes = test::read_file(copy);
    ASSERT_GT(bytes.size(), 100u);
    EXPECT_EQ(bytes[18], 1);
    EXPECT_EQ(bytes[19], 1);
    {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open_v2(copy.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        SqliteConnection reader{raw};
        // SQLite opens files lazily, so a real read has to come before the checks for side files.
        // They are made while the reader is open, because closing the last connection could remove
        // the evidence.
        EXPECT_THAT(names(raw), testing::ElementsAre("in the log", "live"));
        EXPECT_FALSE(fs::exists(dir_ / "copy.sqlite3-wal"));
        EXPECT_FALSE(fs::exists(dir_ / "copy.sqlite3-shm"));
    }
    EXPECT_FALSE(fs::exists(dir_ / "copy.sqlite3-wal"));
    EXPECT_FALSE(fs::exists(dir_ / "copy.sqlite3-shm"));
}

TEST_F(DbBackupTest, OnlineCopyFailsWithItsContext) {
    auto live = database_with(files_.db, "live");
    // SQLite creates a missing file but not a missing folder, so the target cannot be opened.
    auto r = db_backup_to_temp(live.get(), dir_ / "missing-folder/copy.sqlite3");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Failed to backup database");
    EXPECT_FALSE(r.error().causes().empty());
}

TEST_F(DbBackupTest, ImageFilesOfACopy) {
    auto live = test::migrate(files_.db).value();
    EXPECT_EQ(db_image_files(files_.db).value().max_id, 0);
    // The ids go in as 41, 7, 50 to tell id order from insertion order: the file list must start
    // with 7, whose uuid begins with 0x0f, and then give 41, whose uuid ends with it. Row 50 has a
    // one-byte uuid and is left out of the list.
    test::exec(live.get(),
               "INSERT INTO image_data VALUES (41, 0, x'000102030405060708090a0b0c0d0e0f', 'a', 'b', 'c', 'd', 'e', "
               "x'00', '[]', 1, 1, 1, 2, '[]');"
               "INSERT INTO image_data VALUES (7, 2, x'0f0e0d0c0b0a09080706050403020100', 'a', 'b', 'c', 'd', 'e', "
               "x'00', '[]', 1, 1, 1, 200, '[]');"
               "INSERT INTO image_data VALUES (50, 0, x'00', 'a', 'b', 'c', 'd', 'e', x'00', '[]', 1, 1, 1, 0, '[]');")
        .value();
    const auto images = db_image_files(files_.db).value();
    EXPECT_EQ(images.max_id, 50);  // the row that names no file counts too
    ASSERT_EQ(images.files.size(), 2u);
    EXPECT_EQ(images.files[0].uuid.data[0], 0x0f);  // id order
    EXPECT_EQ(images.files[0].data_format, 200);
    EXPECT_EQ(images.files[1].uuid.data[15], 0x0f);
    EXPECT_EQ(images.files[1].data_format, 2);
}

// An archive exported before its copy was put in rollback journal mode is a WAL-mode file: its
// rows come over, and neither it nor the rebuilt file keeps a side file.
TEST_F(DbBackupTest, RebuildFromAWalModeArchiveLeavesSingleFiles) {
    const auto archive = dir_ / "db.sqlite3.archive";
    {
        // Closing the last connection at the end of this block folds the log into the main file
        // and removes the side files, but the header still says WAL mode.
        auto conn = test::migrate(archive).value();
        test::exec(conn.get(), "PRAGMA journal_mode = WAL; INSERT INTO image_data VALUES (3, 0, x'00', 'a', 'b', "
                               "'A', '1', 'e', x'00', '[]', 1, 1, 1, 0, '[]');")
            .value();
    }
    const auto target = dir_ / "db.sqlite3.incoming";
    // The target already exists and is no database, so the rebuild passes only if it replaces the
    // file instead of opening it.
    test::write_file(target, "stale");
    ASSERT_TRUE(db_rebuild_import(archive, 1, target, test::migrate));
    for (const auto& side : {"db.sqlite3.archive-wal", "db.sqlite3.archive-shm", "db.sqlite3.incoming-wal",
                             "db.sqlite3.incoming-shm", "db.sqlite3.incoming-journal"})
        EXPECT_FALSE(fs::exists(dir_ / side)) << side;
    const auto bytes = test::read_file(target);
    ASSERT_GT(bytes.size(), 100u);
    EXPECT_EQ(bytes[18], 1);
    auto rebuilt = db_open_connection(target).value();
    EXPECT_THAT(column(rebuilt.get(), "SELECT id || ' ' || uploader_article_number FROM image_data;"),
                testing::ElementsAre("3 A"));
    // The test inserts nothing into `upload_device` itself; the single row with count 1 shows that
    // the one image was counted once.
    EXPECT_THAT(column(rebuilt.get(), "SELECT article_number || ' ' || message_count FROM upload_device;"),
                testing::ElementsAre("A 1"));

    // At version 0 the archive has none of the hub's tables: the result is an empty database.
    ASSERT_TRUE(db_rebuild_import(archive, 0, target, test::migrate));
    // The target held image 3 from the first rebuild, so a count of 0 also shows that nothing of
    // it survived the second.
    auto empty = db_open_connection(target).value();
    EXPECT_THAT(column(empty.get(), "SELECT count(*) FROM image_data;"), testing::ElementsAre("0"));
}

TEST_F(DbBackupTest, ImportReplacesTheLiveDatabaseAndDropsTheKeptCopy) {
    auto live = database_with(files_.db, "old");
    { database_with(files_.incoming, "new"); }
    ASSERT_TRUE(db_check_import(files_.incoming, 1));
    ASSERT_TRUE(db_import_file(live, files_, test::migrate, *log_));
    EXPECT_THAT(names(live.get()), testing::ElementsAre("new"));
    EXPECT_FALSE(fs::exists(files_.incoming));
    EXPECT_FALSE(fs::exists(files_.previous));
    // A second connection, opened by path, proves that the file on disk was replaced and not just
    // what `live` is attached to.
    auto reopened = db_open_connection(files_.db).value();
    EXPECT_THAT(names(reopened.get()), testing::ElementsAre("new"));
}

TEST_F(DbBackupTest, AFailedMigrationPutsThePreviousDatabaseBackAndFails) {
    auto live = database_with(files_.db, "old");
    { database_with(files_.incoming, "new"); }
    int calls = 0;
    // Only the first call, the one for the new file, fails. The put-back database goes through the
    // same function, so one that failed every time would leave no old database to reopen.
    const DbMigrate failing_once = [&](const fs::path& path) -> util::Result<SqliteConnection> {
        if (calls++ == 0) return util::Error{"Failed to run migration 1"};
        return test::migrate(path);
    };
    auto r = db_import_file(live, files_, failing_once, *log_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Failed to import database");
    EXPECT_THAT(names(live.get()), testing::ElementsAre("old"));
    EXPECT_FALSE(fs::exists(files_.previous));
    // The caller gets only the general message; the cause is found in the log.
    EXPECT_THAT(log_text_.str(), HasSubstr("error Failed to import database: Failed to run migration 1"));
}

// A copy kept on another file system cannot be renamed back: it is copied, never lost.
TEST_F(DbBackupTest, RestoreCopiesWhenTheRenameFails) {
    // `mkdtemp` overwrites the X's in place, so this must be a writable string, and the path is
    // taken from it only after the call.
    std::string shm = "/dev/shm/kestrino-test-XXXXXX";
    if (::mkdtemp(shm.data()) == nullptr) GTEST_SKIP() << "no /dev/shm";
    const fs::path other{shm};
    DbImportFiles files = files_;
    files.previous = other / "db.sqlite3.previous";
    auto live = database_with(files.db, "old");
    { database_with(files.incoming, "new"); }
    // Refuses by content, not by call count: the database holding "new" is turned down however
    // often it is tried, while the one holding "old" opens normally.
    const DbMigrate refuse_new = [&](const fs::path& path) -> util::Result<SqliteConnection> {
        auto conn = test::migrate(path);
        if (conn && names(conn->get()) == std::vector<std::string>{"new"}) return util::Error{"Db format is too new"};
        return conn;
    };
    auto r = db_import_file(live, files, refuse_new, *log_);
    ASSERT_FALSE(r);
    EXPECT_THAT(names(live.get()), testing::ElementsAre("old"));
    // Proves that the rename really failed and the copy was needed. This relies on the test's
    // temporary folder not being on the same file system as /dev/shm.
    EXPECT_THAT(log_text_.str(), HasSubstr("error Faile to rename file: "));
    EXPECT_FALSE(fs::exists(files.previous));
    fs::remove_all(other);
}

TEST_F(DbBackupTest, CheckRefusesWhatMustNotReplaceTheDatabase) {
    struct Case {
        const char* name;
        std::string setup;  // SQL run on a fresh current database; empty: the file is plain text
        const char* message;
    };
    const Case cases[] = {
        {"not_sqlite", "", "file is not a database"},
        {"newer_schema", "UPDATE metadata SET value = '2' WHERE key = 'db_version';", "Db format is too new"},
        {"version_not_a_number", "UPDATE metadata SET value = 'x' WHERE key = 'db_version';",
         "Failed to parse db version"},
    };
    for (const auto& c : cases) {
        const auto path = dir_ / (std::string{c.name} + ".sqlite3");
        if (std::string{c.setup}.empty()) {
            // The text must not be empty, since a zero-length file would pass as an empty
            // database.
            test::write_file(path, std::string(4096, 'n'));
        } else {
            auto conn = test::migrate(path).value();
            test::exec(conn.get(), c.setup).value();
        }
        // The 1 is the newest version accepted: a stored 2 is refused as too new, and 'x' fails
        // before any comparison.
        auto r = db_check_import(path, 1);
        ASSERT_FALSE(r) << c.name;
        EXPECT_THAT(r.error().message(), HasSubstr(c.message)) << c.name;
    }
    // A database at version 0, or one without the metadata table, is migrated later.
    { auto conn = db_open_connection(dir_ / "bare.sqlite3").value(); test::exec(conn.get(), "CREATE TABLE x (y);").value(); }
    EXPECT_TRUE(db_check_import(dir_ / "bare.sqlite3", 1));
}

TEST_F(DbBackupTest, CheckOfAWalModeFileLeavesNoSideFiles) {
    // The hub's own database is in WAL mode, and so is the copy an export archives.
    const auto path = dir_ / "incoming.sqlite3";
    {
        auto conn = test::migrate(path).value();
        test::exec(conn.get(), "PRAGMA journal_mode = WAL; CREATE TABLE t (name TEXT); INSERT INTO t VALUES ('a');").value();
    }
    // Sets the baseline: with no side files before the check, any found afterwards would come from
    // the check itself.
    ASSERT_FALSE(fs::exists(dir_ / "incoming.sqlite3-wal"));
    EXPECT_TRUE(db_check_import(path, 1));
    EXPECT_FALSE(fs::exists(dir_ / "incoming.sqlite3-wal"));
    EXPECT_FALSE(fs::exists(dir_ / "incoming.sqlite3-shm"));

    // Side files left by a check that never ended belong to no file that is checked later.
    test::write_file(dir_ / "incoming.sqlite3-wal", std::string(4096, 'w'));
    test::write_file(dir_ / "incoming.sqlite3-shm", std::string(32768, 's'));
    // The database file has not changed, so the check must still pass with the garbage lying
    // beside it.
    EXPECT_TRUE(db_check_import(path, 1));
    // Left behind, they would be read as the WAL of the next file imported under that name.
    EXPECT_FALSE(fs::exists(dir_ / "incoming.sqlite3-wal"));
    EXPECT_FALSE(fs::exists(dir_ / "incoming.sqlite3-shm"));
}

}  // namespace
}  // namespace kestrino::service::db
