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
    sqlite3_stmt* stmt = nullptr;
    KESTRINO_GCC12_BOGUS_WARNING_BEGIN("-Wrestrict")
    if (sqlite3_prepare_v2(conn, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) return {"<" + std::string{sqlite3_errmsg(conn)} + ">"};
    KESTRINO_GCC12_BOGUS_WARNING_END
    while (sqlite3_step(stmt) == SQLITE_ROW) out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
    sqlite3_finalize(stmt);
    return out;
}

std::vector<std::string> names(sqlite3* conn) { return column(conn, "SELECT name FROM t ORDER BY name;"); }

SqliteConnection database_with(const fs::path& path, const std::string& name) {
    auto conn = test::migrate(path).value();
    test::exec(conn.get(), "CREATE TABLE IF NOT EXISTS t (name TEXT); INSERT INTO t VALUES ('" + name + "');").value();
    return conn;
}

class DbBackupTest : public testing::Test {
protected:
    test::TempDir dir_;
    std::ostringstream log_text_;
    std::shared_ptr<spdlog::logger> log_ = test::capturing_logger(log_text_, "kestrino::service::db");
    DbImportFiles files_{.db = dir_ / "db.sqlite3", .incoming = dir_ / "db.sqlite3.incoming",
                         .previous = dir_ / "db.sqlite3.previous"};
};

TEST_F(DbBackupTest, OnlineCopyReplacesWhatTheTargetHeld) {
    auto live = database_with(files_.db, "live");
    test::write_file(dir_ / "copy.sqlite3", "");
    { database_with(dir_ / "copy.sqlite3", "stale"); }
    ASSERT_TRUE(db_backup_to_temp(live.get(), dir_ / "copy.sqlite3"));
    auto copy = db_open_connection(dir_ / "copy.sqlite3").value();
    EXPECT_THAT(names(copy.get()), testing::ElementsAre("live"));
}

TEST_F(DbBackupTest, OnlineCopyFailsWithItsContext) {
    auto live = database_with(files_.db, "live");
    auto r = db_backup_to_temp(live.get(), dir_ / "missing-folder/copy.sqlite3");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Failed to backup database");
    EXPECT_FALSE(r.error().causes().empty());
}

TEST_F(DbBackupTest, MaxImageIdOfACopy) {
    auto live = test::migrate(files_.db).value();
    EXPECT_EQ(db_max_image_id(files_.db).value(), 0);
    test::exec(live.get(), "INSERT INTO image_data VALUES (41, 0, x'00', 'a', 'b', 'c', 'd', 'e', x'00', '[]', 1, 1, 1, "
                           "0, '[]');")
        .value();
    EXPECT_EQ(db_max_image_id(files_.db).value(), 41);
}

TEST_F(DbBackupTest, ImportReplacesTheLiveDatabaseAndDropsTheKeptCopy) {
    auto live = database_with(files_.db, "old");
    { database_with(files_.incoming, "new"); }
    ASSERT_TRUE(db_check_import(files_.incoming, 1));
    ASSERT_TRUE(db_import_file(live, files_, test::migrate, *log_));
    EXPECT_THAT(names(live.get()), testing::ElementsAre("new"));
    EXPECT_FALSE(fs::exists(files_.incoming));
    EXPECT_FALSE(fs::exists(files_.previous));
    auto reopened = db_open_connection(files_.db).value();
    EXPECT_THAT(names(reopened.get()), testing::ElementsAre("new"));
}

TEST_F(DbBackupTest, AFailedMigrationPutsThePreviousDatabaseBackAndFails) {
    auto live = database_with(files_.db, "old");
    { database_with(files_.incoming, "new"); }
    int calls = 0;
    const DbMigrate failing_once = [&](const fs::path& path) -> util::Result<SqliteConnection> {
        if (calls++ == 0) return util::Error{"Failed to run migration 1"};
        return test::migrate(path);
    };
    auto r = db_import_file(live, files_, failing_once, *log_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Failed to import database");
    EXPECT_THAT(names(live.get()), testing::ElementsAre("old"));
    EXPECT_FALSE(fs::exists(files_.previous));
    EXPECT_THAT(log_text_.str(), HasSubstr("error Failed to import database: Failed to run migration 1"));
}

// A copy kept on another file system cannot be renamed back: it is copied, never lost.
TEST_F(DbBackupTest, RestoreCopiesWhenTheRenameFails) {
    std::string shm = "/dev/shm/kestrino-test-XXXXXX";
    if (::mkdtemp(shm.data()) == nullptr) GTEST_SKIP() << "no /dev/shm";
    const fs::path other{shm};
    DbImportFiles files = files_;
    files.previous = other / "db.sqlite3.previous";
    auto live = database_with(files.db, "old");
    { database_with(files.incoming, "new"); }
    const DbMigrate refuse_new = [&](const fs::path& path) -> util::Result<SqliteConnection> {
        auto conn = test::migrate(path);
        if (conn && names(conn->get()) == std::vector<std::string>{"new"}) return util::Error{"Db format is too new"};
        return conn;
    };
    auto r = db_import_file(live, files, refuse_new, *log_);
    ASSERT_FALSE(r);
    EXPECT_THAT(names(live.get()), testing::ElementsAre("old"));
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
            test::write_file(path, std::string(4096, 'n'));
        } else {
            auto conn = test::migrate(path).value();
            test::exec(conn.get(), c.setup).value();
        }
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
    ASSERT_FALSE(fs::exists(dir_ / "incoming.sqlite3-wal"));
    EXPECT_TRUE(db_check_import(path, 1));
    EXPECT_FALSE(fs::exists(dir_ / "incoming.sqlite3-wal"));
    EXPECT_FALSE(fs::exists(dir_ / "incoming.sqlite3-shm"));

    // Side files left by a check that never ended belong to no file that is checked later.
    test::write_file(dir_ / "incoming.sqlite3-wal", std::string(4096, 'w'));
    test::write_file(dir_ / "incoming.sqlite3-shm", std::string(32768, 's'));
    EXPECT_TRUE(db_check_import(path, 1));
    // Left behind, they would be read as the WAL of the next file imported under that name.
    EXPECT_FALSE(fs::exists(dir_ / "incoming.sqlite3-wal"));
    EXPECT_FALSE(fs::exists(dir_ / "incoming.sqlite3-shm"));
}

}  // namespace
}  // namespace kestrino::service::db
