/*
 * Drives HubBackupStore against the fixture's real database file: deleting rows up to an id,
 * copying the database, importing a copy over the live file, and rebuilding an archive's database.
 * After each import the tests read and insert again through the same db_, because the store swaps
 * the file underneath a connection that stays in use. Several tests also compare the stored image
 * counts with the rows, since paging depends on them.
 */
#include "service/backup/hub_backup_store.hpp"
#include "service/db/db_fixture.hpp"
#include "service/db/image_queries.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <fstream>

namespace kestrino::service::backup {
namespace {

using db::test::sample_image;
using db::test::uuid_of;

class HubBackupStoreTest : public db::test::DbTest {
protected:
    // Declared before store_, whose initializer takes this pool's executor; members are
    // initialized in the order of their declaration.
    boost::asio::thread_pool pool_{1};
    HubBackupStore store_{db_, nullptr, dir_.path(), pool_.get_executor(), log_};

    // Asks for a page of one row and uses just its total, so this checks the count that paging
    // reports and not a COUNT(*) of its own.
    std::uint64_t count() { return db::image_data_select_page(*db_, 0, 1).value().total; }
    // The number selects the image's uuid, which the tests expect back as uuid_of(n). The article
    // names the uploading device, so "A" and "B" count as two devices. A failed insert throws
    // through value().
    void insert(std::uint8_t n, std::string article = "A") {
        db::image_data_insert(*db_, sample_image(article, "1", n)).value();
    }
};

TEST_F(HubBackupStoreTest, DeletesExactlyTheRowsUpToTheBound) {
    for (std::uint8_t n = 1; n <= 5; ++n) insert(n);

    // The first id is 1, so a bound of 0 matches no row; that is a success with an empty list, not
    // an error.
    EXPECT_TRUE(store_.delete_images_up_to(0).value().empty());
    const auto deleted = store_.delete_images_up_to(3).value();
    EXPECT_EQ(deleted, (std::vector<DeletedImage>{{uuid_of(1), 0}, {uuid_of(2), 0}, {uuid_of(3), 0}}));
    EXPECT_EQ(count(), 2U);
    EXPECT_EQ(scalar("SELECT min(id) FROM image_data"), 4);
    // The device's message count has to follow the delete: five images were inserted, three are
    // gone, two are left to send.
    EXPECT_EQ(store_.unsent_devices().value().at(0).message_count, 2U);
}

TEST_F(HubBackupStoreTest, ImportReplacesTheLiveDatabaseAndLeavesItUsable) {
    insert(1);
    insert(2);
    const auto copy = dir_ / "copy.sqlite3";
    ASSERT_TRUE(store_.copy_database(copy));
    EXPECT_EQ(db::db_image_files(copy).value().max_id, 2);
    // Cached statements of the live connection exist from here on.
    insert(3, "B");
    EXPECT_EQ(count(), 3U);

    const db::DbImportFiles files{.db = path(), .incoming = copy, .previous = dir_ / "previous.sqlite3"};
    const auto images = store_.import_database(files, [] {});
    ASSERT_TRUE(images);
    // The replaced list describes the live database just before the swap, with row 3 that was
    // added after the copy; the imported list describes the copy, which holds rows 1 and 2.
    EXPECT_EQ(images->replaced.size(), 3U);
    EXPECT_EQ(images->imported.size(), 2U);

    EXPECT_EQ(count(), 2U);
    // This insert goes through the connection after the swap. Device "B" is not in the copy, so it
    // must be registered anew, which gives the two unsent devices checked below.
    insert(4, "B");
    EXPECT_EQ(count(), 3U);
    EXPECT_FALSE(std::filesystem::exists(files.previous));
    EXPECT_EQ(store_.schema_version(), db::kKnownMigrations);
    const auto unsent = store_.unsent_devices().value();
    ASSERT_EQ(unsent.size(), 2U);
    EXPECT_EQ(unsent[1].article_number, "B");
}

// A database file from before the image counts, whose rows changed without them, is imported as
// it is: the counts are made from its rows, and every page is right.
TEST_F(HubBackupStoreTest, ImportOfAFileWithoutCountsPagesAsThePlainQuery) {
    // Of the values 1 to 9000 the multiples of 3 are left out, which makes 6000 rows with gaps
    // between the ids.
    db::test::insert_ids(*db_, "WITH RECURSIVE n(value) AS (VALUES (1) UNION ALL SELECT value + 1 FROM n "
                               "WHERE value < 9000) SELECT value FROM n WHERE value % 3 != 0");
    const auto copy = dir_ / "copy.sqlite3";
    ASSERT_TRUE(store_.copy_database(copy));
    {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(copy.c_str(), &raw), SQLITE_OK);
        db::Connection older{raw};
        // The triggers and the table go first, so that the DELETE after them changes rows without
        // any count following it.
        older.exec("DROP TRIGGER image_page_count_on_insert; DROP TRIGGER image_page_count_on_delete; "
                   "DROP TRIGGER image_page_count_on_update; DROP TABLE image_page_count; "
                   "DELETE FROM image_data WHERE id % 5 = 0;");
    }
    // The live database still has its 6000 rows, so the condition repeats the copy's DELETE: one
    // row in five falls away and 4800 remain.
    const auto rows = scalar("SELECT COUNT(*) FROM image_data WHERE id % 5 != 0");

    const db::DbImportFiles files{.db = path(), .incoming = copy, .previous = dir_ / "previous.sqlite3"};
    ASSERT_TRUE(store_.import_database(files, [] {}));
    EXPECT_EQ(count(), static_cast<std::uint64_t>(rows));
    db::test::expect_pages_as_plain(*db_);
}

// The image counts never come from an archive: one from before them has none, and those an
// archive holds may not match its rows. The rebuilt database counts the rows it copied.
TEST_F(HubBackupStoreTest, RebuildCountsTheCopiedRowsWhateverTheArchiveHeld) {
    const std::pair<const char*, const char*> cases[] = {
        {"from before the counts",
         "DROP TRIGGER image_page_count_on_insert; DROP TRIGGER image_page_count_on_delete; "
         "DROP TRIGGER image_page_count_on_update; DROP TABLE image_page_count;"},
        {"counts that do not match", "UPDATE image_page_count SET row_count = 7; INSERT INTO image_page_count "
                                     "VALUES (99, 5);"},
    };
    for (const auto& [name, sql] : cases) {
        SCOPED_TRACE(name);
        const std::string change = sql;
        const auto archive = dir_ / "archive.sqlite3";
        const auto target = dir_ / "incoming.sqlite3";
        // The previous case left its changed archive under this name; without the removal
        // db_migrate would open that one again.
        std::filesystem::remove(archive);
        {
            db::Database older{nullptr, db::db_migrate(archive, *log_).value()};
            db::test::insert_ids(older, "WITH RECURSIVE n(value) AS (VALUES (1) UNION ALL SELECT value + 1 FROM n "
                                        "WHERE value < 9000) SELECT value FROM n WHERE value % 3 != 0");
            older.with_connection([&](db::Connection& conn) { conn.exec(change); });
        }
        ASSERT_TRUE(store_.rebuild_database(archive, 1, target));
        db::Database rebuilt{nullptr, db::db_migrate(target, *log_).value()};
        EXPECT_EQ(db::image_data_select_page(rebuilt, 0, 1).value().total, 6000U);
        db::test::expect_pages_as_plain(rebuilt);
    }
}

TEST_F(HubBackupStoreTest, FailedImportPutsThePreviousDatabaseBack) {
    insert(1);
    insert(2);
    const auto incoming = dir_ / "incoming.sqlite3";
    // 8192 bytes of "x" do not start with SQLite's file header, so the file cannot be opened as a
    // database.
    std::ofstream{incoming, std::ios::binary} << std::string(8192, 'x');

    const db::DbImportFiles files{.db = path(), .incoming = incoming, .previous = dir_ / "previous.sqlite3"};
    bool accepted = false;
    // The callback reports that the new database was taken, so it must not run when the import
    // fails.
    EXPECT_FALSE(store_.import_database(files, [&] { accepted = true; }));
    EXPECT_FALSE(accepted);

    EXPECT_EQ(count(), 2U);
    insert(3);
    EXPECT_EQ(count(), 3U);
}

TEST_F(HubBackupStoreTest, WithoutCloudKnowsNoRegisteredDevices) {
    // The coroutine runs on the pool's thread while get() blocks the test's own thread until the
    // result is there.
    const auto registered =
        boost::asio::co_spawn(pool_, store_.registered_devices(), boost::asio::use_future).get();
    ASSERT_FALSE(registered);
    EXPECT_EQ(registered.error().kind(), util::ErrorKind::unavailable);
}

}  // namespace
}  // namespace kestrino::service::backup
