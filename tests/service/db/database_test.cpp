/*
 * Opens, migrates and reopens SQLite files in a temporary folder and checks what is left in the
 * file, the log and the error. DbTest starts from a database that db_migrate has just made; tests
 * that need an older or broken file write it through MigrationTest before opening it. Both
 * fixtures collect log lines in log_text_, which a test clears before the opening it judges, so an
 * empty log shows that no migration ran. The later tests check jobs on an open database: device
 * counters, rollback after a failure, the generation number and rows that do not read.
 */
#include "service/db/database.hpp"

#include "db_fixture.hpp"
#include "service/db/image_queries.hpp"
#include "service/db/upload_device.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace kestrino::service::db {
namespace {

namespace fs = std::filesystem;
using test::DbTest;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

// Sorting by type and then name gives a fixed order, so a test can list the whole schema with
// ElementsAre.
std::vector<std::string> schema_objects(Database& db) {
    return db.with_connection([](Connection& conn) {
        auto stmt = conn.prepare("SELECT type || ' ' || name FROM sqlite_master ORDER BY type, name");
        Stmt query{conn.get(), stmt.get()};
        std::vector<std::string> names;
        while (query.step()) names.push_back(*column_text(stmt.get(), 0));
        return names;
    });
}

std::string metadata_value(Database& db, const std::string& key) {
    return db.with_connection([&](Connection& conn) {
        auto stmt = conn.prepare("SELECT value FROM metadata WHERE key = :key");
        Stmt query{conn.get(), stmt.get()};
        query.bind(":key", key);
        EXPECT_TRUE(query.step());
        return *column_text(stmt.get(), 0);
    });
}

// Files in the folder whose names begin with `stem`.
std::vector<std::string> files_starting(const fs::path& dir, const std::string& stem) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator{dir}) {
        const auto name = entry.path().filename().string();
        if (name.starts_with(stem)) names.push_back(name);
    }
    // directory_iterator visits entries in no specified order; sorting makes the result
    // repeatable.
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(DbTest, FreshDatabaseHoldsTheWholeSchemaAtVersionOne) {
    EXPECT_EQ(log_text_.str(), "info Running  migration 1 out of 1\n");
    EXPECT_EQ(metadata_value(*db_, "db_version"), "1");
    EXPECT_EQ(metadata_value(*db_, "app_version"), "unknown");
    // The list is complete and in order, so a change to the schema has to be repeated here. SQLite
    // itself creates the index sqlite_autoindex_upload_device_1, for a key or uniqueness
    // constraint.
    EXPECT_THAT(schema_objects(*db_),
                ElementsAre("index idx_image_data_device", "index idx_image_data_id", "index idx_image_data_status",
                            "index sqlite_autoindex_upload_device_1", "table image_data", "table image_page_count",
                            "table metadata", "table upload_device", "trigger image_page_count_on_delete",
                            "trigger image_page_count_on_insert", "trigger image_page_count_on_update",
                            "trigger upload_device_on_delete_image_data",
                            "trigger upload_device_on_insert_image_data",
                            "trigger upload_device_on_update_image_data"));
}

// The image counts derive from the rows: a file from before them, or one whose counts were left
// behind by writes without (or with other) triggers, gets them made anew from its rows when it is
// opened, without a migration and without losing a row; a file that has them as made keeps them.
TEST_F(DbTest, OpeningRecountsImagesWhereTheCountsAreMissingOrNotAsMade) {
    struct Case {
        const char* name;
        const char* change;  // run on the file before it is opened again
    };
    // In the first case the triggers are intact and follow the deletion; in the others the counts
    // or their triggers are missing, altered or out of step with the rows. REPLACE gets there
    // without touching a trigger: SQLite runs delete triggers for the rows it replaces only when
    // recursive triggers are on, while the insert trigger still runs for the new ones.
    const Case cases[] = {
        {"as made", "DELETE FROM image_data WHERE id % 3 = 0"},
        {"from before the counts",
         "DROP TRIGGER image_page_count_on_insert; DROP TRIGGER image_page_count_on_delete; "
         "DROP TRIGGER image_page_count_on_update; DROP TABLE image_page_count; "
         "DELETE FROM image_data WHERE id % 3 = 0"},
        {"a trigger missing", "DROP TRIGGER image_page_count_on_delete; DELETE FROM image_data WHERE id % 3 = 0"},
        {"a trigger changed",
         "DROP TRIGGER image_page_count_on_insert; CREATE TRIGGER image_page_count_on_insert AFTER INSERT ON "
         "image_data BEGIN SELECT 1; END; INSERT INTO image_data SELECT id + 1, status, uuid, "
         "camera_article_number, camera_serial_number, uploader_article_number, uploader_serial_number, "
         "uploader_user_defined_name, target_dataset_id, tags, width, height, channels, data_format, metadata "
         "FROM image_data"},
        {"a row replaced", "INSERT OR REPLACE INTO image_data SELECT * FROM image_data WHERE id < 5000"},
        {"a view in the table's place",
         "DROP TABLE image_page_count; CREATE VIEW image_page_count AS SELECT 0 AS bucket, 1 AS row_count"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        db_ = std::make_shared<Database>(nullptr, db_open(path(), *log_).value());
        exec("DELETE FROM image_data");
        // Of the values 1 to 5000 the multiples of 4 are left out and the rest doubled, which
        // gives 3750 even ids from 2 to 9998. They fall into three ranges of 4096 ids, and the odd
        // numbers stay free for the case that inserts copies at id + 1.
        test::insert_ids(*db_, "WITH RECURSIVE n(value) AS (VALUES (1) UNION ALL SELECT value + 1 FROM n "
                               "WHERE value < 5000) SELECT value * 2 AS value FROM n WHERE value % 4 != 0");
        exec(c.change);
        const auto rows = scalar("SELECT COUNT(*) FROM image_data");
        db_.reset();
        log_text_.str("");

        db_ = std::make_shared<Database>(nullptr, db_open(path(), *log_).value());
        EXPECT_EQ(log_text_.str(), "");
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM image_data"), rows);
        // The four are the table and its three triggers. The view is filtered out because in the
        // last case it would stand in for the missing table and still give 4.
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM sqlite_schema WHERE name LIKE 'image_page_count%' AND type != 'view'"), 4);
        test::expect_pages_as_plain(*db_);
    }
}

// Write-ahead logging keeps readers from waiting for the saver; every commit is synced, so a row
// whose file is already on the disk survives a power loss with it.
TEST_F(DbTest, EveryConnectionLogsAheadAndSyncsEachCommit) {
    const auto pragma = [](Database& db, const std::string& name) {
        return db.with_connection([&](Connection& conn) {
            auto stmt = conn.prepare("PRAGMA " + name);
            Stmt{conn.get(), stmt.get()}.step();
            return std::string{reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 0))};
        });
    };
    // db_ came from db_migrate and this second connection comes from db_open, so both ways of
    // opening are checked on the same file. WAL mode is stored in the file, but the synchronous
    // setting belongs to a connection and has to be set on each one.
    Database reopened{nullptr, db_open(path(), *log_).value()};
    for (auto* db : {db_.get(), &reopened}) {
        EXPECT_EQ(pragma(*db, "journal_mode"), "wal");
        EXPECT_EQ(pragma(*db, "synchronous"), "2");  // FULL
    }
}

TEST_F(DbTest, ReopeningACurrentDatabaseRunsNoMigrationAndKeepsTheRows) {
    image_data_insert(*db_, test::sample_image()).value();
    // 9.9 differs from the value a new file gets, so the check below would notice if the opening
    // wrote app_version again.
    exec("UPDATE metadata SET value = '9.9' WHERE key = 'app_version'");
    db_.reset();
    log_text_.str("");

    Database reopened{nullptr, db_open(path(), *log_).value()};
    EXPECT_EQ(log_text_.str(), "");
    EXPECT_EQ(metadata_value(reopened, "app_version"), "9.9");
    EXPECT_EQ(image_data_select_page(reopened, 0, 10).value().total, 1u);
}

class MigrationTest : public testing::Test {
protected:
    fs::path path() const { return dir_ / "db.sqlite3"; }

    // A database file written by an older hub or broken by hand, through plain SQLite.
    void write_raw(const std::string& sql) {
        sqlite3* raw = nullptr;
        // sqlite3_open creates the file when it is missing and otherwise opens it as it is, so a
        // test can also alter a file that db_open made.
        ASSERT_EQ(sqlite3_open(path().c_str(), &raw), SQLITE_OK);
        Connection conn{raw};
        conn.exec(sql);
    }

    kestrino::test::TempDir dir_;
    std::ostringstream log_text_;
    // Members are initialised in the order they are declared, so log_text_ has to stand above the
    // logger that writes into it.
    std::shared_ptr<spdlog::logger> log_ = kestrino::test::capturing_logger(log_text_, "db");
};

// Holds the metadata table and nothing else, at db_version 0, so migration 1 is still to run. It
// ends with a semicolon because tests append further statements to it.
constexpr const char* kVersionZero =
    "CREATE TABLE metadata (key TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID;"
    "INSERT INTO metadata VALUES ('app_version', '0.9.1'), ('db_version', '0');";

TEST_F(MigrationTest, VersionZeroIsMigratedAndKeepsItsMetadata) {
    write_raw(kVersionZero);
    Database db{nullptr, db_open(path(), *log_).value()};
    EXPECT_EQ(log_text_.str(), "info Running  migration 1 out of 1\n");
    EXPECT_EQ(metadata_value(db, "db_version"), "1");
    EXPECT_EQ(metadata_value(db, "app_version"), "0.9.1");
    image_data_insert(db, test::sample_image()).value();
    // QRTX550 and 60097 are the defaults of sample_image. A count of 1 shows that the migrated
    // file has working triggers, not just tables.
    EXPECT_EQ(upload_device_get(db, "QRTX550", "60097").value()->message_count, 1u);
}

TEST_F(MigrationTest, PlusSignedVersionReadsAsItsNumber) {
    write_raw(kVersionZero);
    { Database db{nullptr, db_open(path(), *log_).value()}; }
    // The block above has already brought the file to version 1, so only the spelling of the
    // number changes. Read as 0 it would cause a migration, and refused it would cause an error
    // line; either would show in the log.
    write_raw("UPDATE metadata SET value = '+1' WHERE key = 'db_version';");
    log_text_.str("");
    Database db{nullptr, db_open(path(), *log_).value()};
    EXPECT_EQ(log_text_.str(), "");
}

struct Unusable {
    const char* name;
    std::string setup;  // SQL, or raw bytes when `raw_bytes`
    bool raw_bytes;
    const char* error;  // db_migrate's message
};

// The cases fail at different stages: the bytes cannot be read as a database at all, three
// versions do not parse, and in the last one version 0 is valid but migration 1 meets a table
// named image_data. A minus sign is refused, whereas PlusSignedVersionReadsAsItsNumber expects a
// plus to be accepted.
const Unusable kUnusable[] = {
    {"not_a_database", "this is not an SQLite file, only some text of the user's", true, "Failed to run init migration"},
    {"letter_version", std::string{kVersionZero} + "UPDATE metadata SET value = 'x' WHERE key = 'db_version';", false,
     "Failed to parse db version"},
    {"empty_version", std::string{kVersionZero} + "UPDATE metadata SET value = '' WHERE key = 'db_version';", false,
     "Failed to parse db version"},
    {"negative_version", std::string{kVersionZero} + "UPDATE metadata SET value = '-1' WHERE key = 'db_version';",
     false, "Failed to parse db version"},
    {"table_already_there", std::string{kVersionZero} + "CREATE TABLE image_data (x);", false,
     "Failed to run migration 1"},
};

class UnusableDatabase : public MigrationTest, public testing::WithParamInterface<Unusable> {};

TEST_P(UnusableDatabase, IsMovedAsideAndReplacedByAFreshOne) {
    const auto& c = GetParam();
    if (c.raw_bytes) {
        kestrino::test::write_file(path(), c.setup);
    } else {
        write_raw(c.setup);
    }
    const auto before = kestrino::test::read_file(path());

    // db_migrate on its own reports the failure and leaves the file at its path, so db_open below
    // meets the same file again.
    auto failed = db_migrate(path(), *log_);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), c.error);
    EXPECT_THAT(failed.error().causes(), Not(IsEmpty()));
    log_text_.str("");

    auto opened = db_open(path(), *log_);
    ASSERT_TRUE(opened) << opened.error().report();
    Database db{nullptr, std::move(*opened)};
    EXPECT_THAT(log_text_.str(), HasSubstr(std::string{"error Database is missing or corrupted: "} + c.error + "\n"
                                           "info Creating a fresh database...\n"));
    EXPECT_EQ(metadata_value(db, "db_version"), "1");

    // The user's file is kept beside the new one, as it was: a failed migration leaves nothing
    // of itself there.
    const auto aside = files_starting(dir_.path(), "db.sqlite3.broken-");
    ASSERT_EQ(aside.size(), 1u) << log_text_.str();
    if (c.raw_bytes) {
        EXPECT_TRUE(kestrino::test::read_file(dir_ / aside[0]) == before);
    } else {
        // An SQLite file is checked by its schema instead of its bytes: it must hold no
        // upload_device table, which a completed migration creates.
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open((dir_ / aside[0]).c_str(), &raw), SQLITE_OK);
        Connection conn{raw};
        auto stmt = conn.prepare("SELECT COUNT(*) FROM sqlite_master WHERE name = 'upload_device'");
        Stmt query{conn.get(), stmt.get()};
        ASSERT_TRUE(query.step());
        EXPECT_EQ(sqlite3_column_int64(stmt.get(), 0), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Database, UnusableDatabase, testing::ValuesIn(kUnusable),
                         [](const auto& info) { return std::string{info.param.name}; });

TEST_F(MigrationTest, TooNewFormatIsRefusedAndLeftInPlace) {
    // Migration 1 is the last one, so 2 is the lowest version that counts as too new.
    write_raw(std::string{kVersionZero} + "UPDATE metadata SET value = '2' WHERE key = 'db_version';");
    const auto before = kestrino::test::read_file(path());
    auto opened = db_open(path(), *log_);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(), "Db format is too new");
    EXPECT_EQ(opened.error().kind(), util::ErrorKind::invalid_input);
    // Unlike a damaged file, this one is neither renamed nor replaced, and the equal bytes below
    // show that the refusal leaves its content alone.
    EXPECT_THAT(files_starting(dir_.path(), "db.sqlite3.broken-"), IsEmpty());
    EXPECT_TRUE(kestrino::test::read_file(path()) == before);
}

TEST_F(MigrationTest, MissingFolderFailsAfterOneRetry) {
    // SQLite creates a missing file but not a missing folder, so the attempt with a fresh database
    // fails as well and db_open returns an error.
    auto opened = db_open(dir_ / "gone" / "db.sqlite3", *log_);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(), "Failed to open database");
    EXPECT_THAT(log_text_.str(), HasSubstr("Creating a fresh database..."));
}

// The counters follow the rows through all three triggers.
TEST_F(DbTest, TriggersKeepTheCountOfReadyImagesPerDevice) {
    for (std::uint8_t n = 1; n <= 4; ++n) image_data_insert(*db_, test::sample_image("A", "1", n)).value();
    image_data_insert(*db_, test::sample_image("B", "2", 9)).value();
    const auto count = [&](const char* article, const char* serial) {
        return upload_device_get(*db_, article, serial).value()->message_count;
    };
    EXPECT_EQ(count("A", "1"), 4u);
    EXPECT_EQ(count("B", "2"), 1u);
    EXPECT_TRUE(upload_device_get(*db_, "A", "1").value()->last_image_received_by_kestrino);
    EXPECT_FALSE(upload_device_get(*db_, "A", "1").value()->last_data_exchanged_with_tesselo);

    const std::uint64_t first[] = {1}, second[] = {2};
    image_data_update_status(*db_, first, ImageDataStatus::Uploaded).value();  // Ready -> Uploaded
    EXPECT_EQ(count("A", "1"), 3u);
    image_data_update_status(*db_, first, ImageDataStatus::Deleted).value();  // Uploaded -> Deleted
    EXPECT_EQ(count("A", "1"), 3u);
    // Passing Ready removes the row instead of marking it. The count falls only when the removed
    // row was itself Ready: it stays at 3 here and drops to 2 for the second id.
    image_data_update_status(*db_, first, ImageDataStatus::Ready).value();  // deletes a non-Ready row
    EXPECT_EQ(count("A", "1"), 3u);
    image_data_update_status(*db_, second, ImageDataStatus::Ready).value();  // deletes a Ready row
    EXPECT_EQ(count("A", "1"), 2u);
    // Ids 1 and 2 are gone by now, which leaves 3 and 4 of device A and 5 of device B.
    EXPECT_EQ(image_data_delete_all(*db_).value().files.size(), 3u);
    EXPECT_EQ(count("A", "1"), 0u);
    EXPECT_EQ(count("B", "2"), 0u);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM upload_device"), 2);  // the rows stay
}

TEST_F(DbTest, FailingJobLeavesNoTransactionOpen) {
    EXPECT_THROW(db_->with_connection([](Connection& conn) {
        // The transaction is opened by hand and left open when the next statement throws, so
        // ending it falls to with_connection.
        conn.exec("BEGIN; INSERT INTO metadata VALUES ('half', 'done');");
        conn.exec("INSERT INTO no_such_table VALUES (1)");
    }),
                 SqlError);
    EXPECT_FALSE(db_->with_connection([](Connection& conn) { return conn.in_transaction(); }));
    // A transaction that had been committed would also be closed; the absent row shows that it was
    // rolled back.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM metadata WHERE key = 'half'"), 0);

    // A statement that fails inside the page's transaction: the page skips within a range of ids
    // along the id index, which is gone.
    for (std::uint8_t n = 1; n <= 3; ++n) image_data_insert(*db_, test::sample_image("A", "1", n)).value();
    exec("DELETE FROM image_data WHERE id = 2; DROP INDEX idx_image_data_id;");
    const auto page = image_data_select_page(*db_, 1, 1);
    ASSERT_FALSE(page) << "the page found its row without the index";
    EXPECT_THAT(page.error().chain(), testing::StartsWith("Failed to failed to select image data: "));
    EXPECT_EQ(page.error().kind(), util::ErrorKind::io);
    EXPECT_FALSE(db_->with_connection([](Connection& conn) { return conn.in_transaction(); }));
    exec("CREATE INDEX idx_image_data_id ON image_data (id)");
    EXPECT_EQ(image_data_select_page(*db_, 1, 1).value().rows.size(), 1u);
}

TEST_F(DbTest, TheGenerationCountsEveryJobThatMayHaveWritten) {
    const auto start = db_->generation();
    db_->with_connection([](Connection&) {}, Access::read);
    (void)upload_device_get_all(*db_).value();
    EXPECT_EQ(db_->generation(), start) << "a read counted";
    upload_device_touch_exchange(*db_, "A", "1").value();
    EXPECT_EQ(db_->generation(), start + 1);
    // No access is given here, and the job counts: a job is taken as a possible writer unless it
    // is passed Access::read.
    db_->with_connection([](Connection& conn) { conn.exec("DELETE FROM upload_device"); });
    EXPECT_EQ(db_->generation(), start + 2);
    // A job that fails may have written before it failed.
    EXPECT_THROW(db_->with_connection([](Connection& conn) { conn.exec("INSERT INTO no_such_table VALUES (1)"); }),
                 SqlError);
    EXPECT_EQ(db_->generation(), start + 3);
}

// A row that does not read costs the page only itself: it is left out and reported, and the
// total still counts it. A deletion deletes it and reports that its file cannot be named.
TEST_F(DbTest, UnreadableRowsAreSkippedByThePageAndDeletedUnnamed) {
    for (std::uint8_t n = 1; n <= 4; ++n) image_data_insert(*db_, test::sample_image("A", "1", n)).value();
    exec("UPDATE image_data SET status = 7 WHERE id = 2; UPDATE image_data SET tags = 'x' WHERE id = 3;"
         "UPDATE image_data SET uuid = 'text' WHERE id = 4;");
    const auto page = image_data_select_page(*db_, 0, 10).value();
    ASSERT_EQ(page.rows.size(), 1u);
    EXPECT_EQ(page.rows[0].id, 1u);
    EXPECT_EQ(page.total, 4u);
    // Row 2 has an unknown status, row 3 bad tags and row 4 a uuid stored as text. The first id
    // and error come from the lowest of them, as the page runs in id order.
    EXPECT_EQ(page.skipped.count, 3u);
    EXPECT_EQ(page.skipped.first_id, 2);
    EXPECT_EQ(page.skipped.first_error, "Invalid value in column 'status': not a status code");

    const auto deleted = image_data_delete_by_device(*db_, "A", "1").value();
    EXPECT_EQ(deleted.files.size(), 2u);  // 1, and 3, which reads as far as its file goes; 2 is not Ready
    EXPECT_EQ(deleted.unnamed.count, 1u);
    EXPECT_EQ(deleted.unnamed.first_id, 4);
    // The row left is id 2: its status kept it out of the deletion by device, but its uuid and
    // format still name a file.
    EXPECT_EQ(image_data_delete_all(*db_).value().files.size(), 1u);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM image_data"), 0);
}

}  // namespace
}  // namespace kestrino::service::db
