#include "service/backup/hub_backup_store.hpp"
#include "service/db/db_fixture.hpp"
#include "service/db/image_queries.hpp"

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <fstream>

namespace kestrino::service::backup {
namespace {

using db::test::sample_image;
using db::test::uuid_of;

class HubBackupStoreTest : public db::test::DbTest {
protected:
    boost::asio::thread_pool pool_{1};
    HubBackupStore store_{db_, nullptr, dir_.path(), pool_.get_executor(), log_};

    std::uint64_t count() { return db::image_data_select_page(*db_, 0, 1).value().total; }
    void insert(std::uint8_t n, std::string article = "A") {
        db::image_data_insert(*db_, sample_image(article, "1", n)).value();
    }
};

TEST_F(HubBackupStoreTest, DeletesExactlyTheRowsUpToTheBound) {
    for (std::uint8_t n = 1; n <= 5; ++n) insert(n);

    EXPECT_TRUE(store_.delete_images_up_to(0).value().empty());
    const auto deleted = store_.delete_images_up_to(3).value();
    EXPECT_EQ(deleted, (std::vector<DeletedImage>{{uuid_of(1), 0}, {uuid_of(2), 0}, {uuid_of(3), 0}}));
    EXPECT_EQ(count(), 2U);
    EXPECT_EQ(scalar("SELECT min(id) FROM image_data"), 4);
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
    ASSERT_TRUE(store_.import_database(files));

    EXPECT_EQ(count(), 2U);
    insert(4, "B");
    EXPECT_EQ(count(), 3U);
    EXPECT_FALSE(std::filesystem::exists(files.previous));
    EXPECT_EQ(store_.schema_version(), db::kKnownMigrations);
    const auto unsent = store_.unsent_devices().value();
    ASSERT_EQ(unsent.size(), 2U);
    EXPECT_EQ(unsent[1].article_number, "B");
}

TEST_F(HubBackupStoreTest, FailedImportPutsThePreviousDatabaseBack) {
    insert(1);
    insert(2);
    const auto incoming = dir_ / "incoming.sqlite3";
    std::ofstream{incoming, std::ios::binary} << std::string(8192, 'x');

    const db::DbImportFiles files{.db = path(), .incoming = incoming, .previous = dir_ / "previous.sqlite3"};
    EXPECT_FALSE(store_.import_database(files));

    EXPECT_EQ(count(), 2U);
    insert(3);
    EXPECT_EQ(count(), 3U);
}

TEST_F(HubBackupStoreTest, WithoutCloudKnowsNoRegisteredDevices) {
    const auto registered = store_.registered_devices();
    ASSERT_FALSE(registered);
    EXPECT_EQ(registered.error().kind(), util::ErrorKind::unavailable);
}

}  // namespace
}  // namespace kestrino::service::backup
