// Archives that other tools, or the hub itself at the ZIP limits, write: the import takes every
// image they hold.

#include "service/backup/backup_service.hpp"

#include "core/app_paths.hpp"
#include "service/backup/raw_zip.hpp"
#include "service/backup/sqlite_store.hpp"
#include "support/app_paths_under.hpp"
#include "support/capturing_logger.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/uuid/string_generator.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <sstream>

namespace kestrino::service::backup {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;

class ImportArchiveTest : public testing::Test {
protected:
    ImportArchiveTest() {
        app::app_paths_create_dirs(paths_).value();
        store_ = std::make_shared<test::SqliteStore>(paths_, log_);
        service_ = std::make_shared<BackupService>(paths_, store_, pool_, log_, 2);
        store_->registered = std::vector<device::OwnedDeviceKey>{};
    }
    ~ImportArchiveTest() override { pool_.join(); }

    // Waits until the job and what it queued after its final status have run.
    BackupServiceStatus settle() {
        std::promise<void> idle;
        boost::asio::post(pool_, [&] { idle.set_value(); });
        EXPECT_EQ(idle.get_future().wait_for(std::chrono::minutes{3}), std::future_status::ready);
        return service_->status();
    }

    // Imports a copy of `archive`, uploaded as the upload route leaves it.
    BackupServiceStatus import(const fs::path& archive) {
        const auto upload = paths_.temp_dir / "kestrino_upload.zip";
        fs::copy_file(archive, upload);
        EXPECT_TRUE(service_->import_start(upload));
        return settle();
    }

    std::map<std::string, std::string> images() const {
        std::map<std::string, std::string> out;
        for (const auto& e : fs::recursive_directory_iterator{paths_.images_dir})
            if (e.is_regular_file()) out[fs::relative(e.path(), paths_.images_dir).string()] = test::read_file(e.path());
        return out;
    }

    // In memory where there is such a folder: some cases make tens of thousands of files.
    test::TempDir dir_{fs::is_directory("/dev/shm") ? fs::path{"/dev/shm"} : fs::temp_directory_path()};
    app::AppPaths paths_ = test::app_paths_under(dir_.path());
    std::ostringstream log_text_;
    std::shared_ptr<spdlog::logger> log_ = test::capturing_logger(log_text_, "kestrino::service::backup");
    boost::asio::thread_pool pool_{1};
    std::shared_ptr<test::SqliteStore> store_;
    std::shared_ptr<BackupService> service_;
};

// A database file of the hub's schema without rows, as an archive's "db.sqlite3".
std::string empty_database(const fs::path& scratch) {
    test::migrate(scratch).value();
    auto bytes = test::read_file(scratch);
    fs::remove(scratch);
    return bytes;
}

// Windows tools write "\" between the components; other tools leave "." and ".." in names. Every
// name that stays inside "images/" is extracted there; those that leave the archive's root are not.
TEST_F(ImportArchiveTest, ExtractsWindowsNamesAndDotDotsThatStayInsideImages) {
    fs::create_directories(paths_.images_dir / "sub");
    test::write_file(dir_ / "windows.zip", test::raw_zip({
        {.name = "images\\a.png", .data = "a", .mode = 0},  // written on Windows: no Unix mode
        {.name = "images\\sub\\b.png", .data = "b", .mode = 0},
        {.name = "images/sub/../c.png", .data = "c"},
        {.name = "./images/./sub/x/../d.png", .data = "d"},
        {.name = "images\\..\\images\\e.png", .data = "e"},
        {.name = "images/../outside.png", .data = "root of the archive: not an image"},
        {.name = "..\\up.png", .data = "up"},
        {.name = "images\\..\\..\\up.png", .data = "up"},
        {.name = "C:\\images\\drive.png", .data = "drive"},
        {.name = "\\images\\root.png", .data = "root"},
        {.name = "db.sqlite3", .data = empty_database(dir_ / "scratch.sqlite3")},
    }));
    const auto done = import(dir_ / "windows.zip");
    EXPECT_EQ(done.status, BackupStatus::Complete) << done.details;
    EXPECT_EQ(images(), (std::map<std::string, std::string>{
                            {"a.png", "a"}, {"sub/b.png", "b"}, {"c.png", "c"}, {"sub/d.png", "d"}, {"e.png", "e"}}));
    EXPECT_FALSE(fs::exists(paths_.data_dir / "outside.png"));
    EXPECT_FALSE(fs::exists(dir_ / "up.png"));
    EXPECT_THAT(log_text_.str(), HasSubstr("Skipped 4 unsafe or unreadable archive entries"));
}

// 65,533 images, the database and "images/" make 65,535 entries: the count field's largest value,
// which a ZIP64 record replaces. The hub's own export of them reads back in full.
TEST_F(ImportArchiveTest, ReimportsItsOwnExportOf65535Entries) {
    constexpr int kImages = 65533;
    store_->run("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(kImages) +
                ") INSERT INTO image_data (uuid, camera_article_number, camera_serial_number, uploader_article_number, "
                "uploader_serial_number, uploader_user_defined_name, target_dataset_id, tags, width, height, channels, "
                "data_format, metadata) SELECT randomblob(16), 'c', 'c', 'A', '1', 'n', x'00', '[]', 1, 1, 1, 0, '[]' "
                "FROM n;");
    const auto rows = store_->rows();
    std::vector<fs::path> files;
    for (const auto& row : rows) {
        files.push_back(app::image_file_path(paths_, boost::uuids::string_generator{}(row.uuid), 0));
        test::write_file(files.back(), row.uuid);
    }

    ASSERT_TRUE(service_->export_start(false));
    ASSERT_EQ(settle().status, BackupStatus::Complete);
    const auto exported = fs::directory_iterator{paths_.backups_dir}->path();
    EXPECT_EQ(std::system(("unzip -tqq " + exported.string()).c_str()), 0);

    store_->run("DELETE FROM image_data;");
    for (const auto& file : files) fs::remove(file);
    const auto done = import(exported);
    ASSERT_EQ(done.status, BackupStatus::Complete) << done.details;
    EXPECT_TRUE(store_->rows() == rows);
    const auto back = std::distance(fs::directory_iterator{paths_.images_dir}, fs::directory_iterator{});
    EXPECT_EQ(back, kImages);
    for (std::size_t i = 0; i < files.size(); i += 1000) EXPECT_EQ(test::read_file(files[i]), rows[i].uuid);
    EXPECT_EQ(test::read_file(files.back()), rows.back().uuid);
}

}  // namespace
}  // namespace kestrino::service::backup
