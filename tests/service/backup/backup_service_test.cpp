#include "service/backup/backup_service.hpp"

#include "core/app_paths.hpp"
#include "service/backup/raw_zip.hpp"
#include "service/backup/sqlite_store.hpp"
#include "service/backup/zip/zip_reader.hpp"
#include "support/app_paths_under.hpp"
#include "support/capturing_logger.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <future>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>

#include <sys/resource.h>

namespace kestrino::service::backup {
namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::HasSubstr;

int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// Every file and folder below `root`, as paths relative to it.
std::set<std::string> tree(const fs::path& root) {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator{root}) out.insert(fs::relative(e.path(), root).string());
    return out;
}

class BackupServiceTest : public testing::Test {
protected:
    BackupServiceTest() {
        core::app_paths_create_dirs(paths_).value();
        store_ = std::make_shared<test::SqliteStore>(paths_, log_);
        service_ = std::make_shared<BackupService>(paths_, store_, pool_, log_, 2);
    }
    ~BackupServiceTest() override { pool_.join(); }

    // Waits for the running operation to end, including what it does after its final status
    // (removing the archive or the database copy, deleting exported images or replaced files).
    BackupServiceStatus wait_done() {
        boost::asio::co_spawn(pool_, service_->join_operations(std::chrono::seconds{60}), boost::asio::use_future).get();
        return service_->status();
    }

    fs::path only_archive() const {
        std::vector<fs::path> found;
        for (const auto& e : fs::directory_iterator{paths_.backups_dir}) found.push_back(e.path());
        EXPECT_EQ(found.size(), 1u);
        return found.empty() ? fs::path{} : found.front();
    }

    std::map<std::string, std::string> images() const {
        std::map<std::string, std::string> out;
        for (const auto& e : fs::recursive_directory_iterator{paths_.images_dir})
            if (e.is_regular_file()) out[fs::relative(e.path(), paths_.images_dir).string()] = test::read_file(e.path());
        return out;
    }

    // An uploaded archive in the temporary folder, as the upload route leaves it.
    fs::path upload(const std::string& bytes) const {
        const auto path = paths_.temp_dir / ("kestrino_" + boost::uuids::to_string(boost::uuids::random_generator{}()) + ".zip");
        test::write_file(path, bytes);
        return path;
    }

    std::string logged() const { return log_text_.str(); }

    // In memory where there is such a folder: one case makes tens of thousands of files.
    test::TempDir dir_{fs::is_directory("/dev/shm") ? fs::path{"/dev/shm"} : fs::temp_directory_path()};
    core::AppPaths paths_ = test::app_paths_under(dir_.path());
    std::ostringstream log_text_;
    std::shared_ptr<spdlog::logger> log_ = test::capturing_logger(log_text_, "kestrino::service::backup");
    boost::asio::thread_pool pool_{1};
    std::shared_ptr<test::SqliteStore> store_;
    std::shared_ptr<BackupService> service_;
};

TEST_F(BackupServiceTest, StartsStoppedWithNoOperation) {
    EXPECT_EQ(service_->status(), BackupServiceStatus{});
    EXPECT_TRUE(service_->status().operation_id.is_nil());
}

// Without the system's offset from UTC no archive name can be formed: the start is refused and
// the status stays as it was.
TEST_F(BackupServiceTest, ExportIsNotStartedWhenTheLocalTimeIsUnknown) {
    // Beyond any year the C library can express, so it cannot tell the offset there.
    service_->set_clock([] { return std::chrono::sys_seconds{std::chrono::seconds{std::int64_t{1} << 60}}; });
    auto started = service_->export_start(false);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(), "Failed to start the backup operation");
    EXPECT_EQ(service_->status(), BackupServiceStatus{});
    EXPECT_THAT(logged(), HasSubstr("error Failed to get local time: The system's UTC offset could not be determined"));
    EXPECT_TRUE(fs::is_empty(paths_.backups_dir));
}

TEST(BackupArchiveName, PadsEveryField) {
    using namespace std::chrono;
    EXPECT_EQ(backup_archive_name(sys_days{2025y / 3 / 7} + 9h + 5min + 2s), "kestrino_2025-03-07_09-05-02.zip");
    EXPECT_EQ(backup_archive_name(sys_days{2024y / 12 / 31} + 23h + 59min + 59s), "kestrino_2024-12-31_23-59-59.zip");
}

// Export, wipe, import: the same rows and the same files come back, and the archive passes the
// outside tools.
TEST_F(BackupServiceTest, ExportThenImportRestoresRowsAndFiles) {
    store_->save_image("A1", "1", std::string(50000, 'a'));
    store_->save_image("A1", "1", "second image");
    store_->save_image("B2", "7", std::string(3000, '\x01'));
    test::write_file(paths_.images_dir / "no_extension", "left out");
    const auto rows = store_->rows();
    auto files = images();
    files.erase("no_extension");

    ASSERT_TRUE(service_->export_start(false));
    const auto export_id = service_->status().operation_id;
    const auto exported = wait_done();
    EXPECT_EQ(exported.status, BackupStatus::Complete);
    EXPECT_EQ(exported.operation, BackupOperation::Export);
    EXPECT_EQ(exported.details, "");
    EXPECT_FALSE(exported.info);
    EXPECT_FALSE(export_id.is_nil());

    const auto archive = only_archive();
    EXPECT_TRUE(std::regex_match(archive.filename().string(),
                                 std::regex{R"(kestrino_\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d\.zip)"}));
    EXPECT_EQ(run("unzip -t " + archive.string()), 0);
    EXPECT_EQ(run("7z t " + archive.string()), 0);
    auto reader = zip::ZipReader::open(archive);
    ASSERT_TRUE(reader);
    std::vector<std::string> names;
    for (const auto& e : reader->entries()) names.push_back(e.name);
    ASSERT_EQ(names.size(), 5u);
    EXPECT_EQ(names[0], "db.sqlite3");
    EXPECT_EQ(names[1], "images/");
    EXPECT_FALSE(fs::exists(paths_.temp_db_file));
    EXPECT_THAT(logged(), HasSubstr("info Backup exported successully"));

    store_->run("DELETE FROM image_data;");
    for (const auto& [name, _] : files) fs::remove(paths_.images_dir / name);

    store_->registered = std::vector<device::OwnedDeviceKey>{{"B2", "7"}};
    const auto uploaded = upload(test::read_file(archive));
    ASSERT_TRUE(service_->import_start(uploaded));
    EXPECT_EQ(service_->status().status == BackupStatus::Running || service_->status().status == BackupStatus::Complete, true);
    const auto imported = wait_done();
    EXPECT_EQ(imported.status, BackupStatus::Complete) << imported.details;
    EXPECT_EQ(imported.operation, BackupOperation::Import);
    EXPECT_NE(imported.operation_id, export_id);
    ASSERT_TRUE(imported.info);
    EXPECT_TRUE(imported.info->can_register_all_devices);
    EXPECT_THAT(imported.info->unregistered_devices, ElementsAre(device::OwnedDeviceKey{"A1", "1"}));

    EXPECT_EQ(store_->rows(), rows);
    EXPECT_EQ(images().size(), files.size() + 1);  // the file without extension stays, untouched
    for (const auto& [name, content] : files) EXPECT_EQ(images()[name], content) << name;
    EXPECT_FALSE(fs::exists(uploaded));
    EXPECT_FALSE(fs::exists(paths_.data_dir / "db.sqlite3.previous"));
    EXPECT_FALSE(fs::exists(paths_.data_dir / "db.sqlite3.incoming"));
    EXPECT_THAT(logged(), HasSubstr("info Backup imported successfully"));
}

// The export archives the files that the rows of its database copy name, and nothing else from
// the images folder: neither the temporary files of saves in progress, nor a file whose row came
// after the copy, nor one that no row names. A row whose file is gone by then is passed over.
TEST_F(BackupServiceTest, ExportArchivesTheFilesOfTheCopiedRowsOnly) {
    store_->run("PRAGMA journal_mode = WAL;");  // as the hub's own database
    const auto kept = store_->save_image("A", "1", "kept");
    const auto gone = store_->save_image("A", "1", "deleted after the copy");
    test::write_file(paths_.images_dir / ".saving-4242.7.0123456789abcdef.tmp", "half written");
    test::write_file(paths_.images_dir / "stray.png", "no row names it");
    fs::create_directories(paths_.images_dir / "a");
    test::write_file(paths_.images_dir / "a/one.png", "in a sub-folder");
    boost::uuids::uuid late{};
    store_->after_copy = [&] {
        late = store_->save_image("A", "1", "arrived after the copy");
        fs::remove(core::image_file_path(paths_, gone, 0));
    };
    ASSERT_TRUE(service_->export_start(false));
    const auto done = wait_done();
    ASSERT_EQ(done.status, BackupStatus::Complete) << done.details;
    const auto archive = only_archive();
    EXPECT_EQ(run("unzip -t " + archive.string()), 0);
    auto reader = zip::ZipReader::open(archive);
    ASSERT_TRUE(reader);
    std::vector<std::string> names;
    for (const auto& e : reader->entries()) names.push_back(e.name);
    EXPECT_THAT(names, ElementsAre("db.sqlite3", "images/", "images/" + core::image_file_path(paths_, kept, 0).filename().string()));
    EXPECT_THAT(logged(), HasSubstr("warning Archived 1 image rows without their files"));

    // The archived database is one self-contained file in rollback journal mode (header bytes 18
    // and 19 are 1), and the export leaves nothing of its copy behind.
    const auto db_bytes = [&] {
        std::string out;
        auto opened = reader->open_entry(*reader->find("db.sqlite3"));
        EXPECT_TRUE(opened);
        EXPECT_TRUE(reader->extract(*opened, [&](std::span<const unsigned char> piece) -> util::Result<void> {
            out.append(reinterpret_cast<const char*>(piece.data()), piece.size());
            return {};
        }));
        return out;
    }();
    ASSERT_GT(db_bytes.size(), 100u);
    EXPECT_EQ(db_bytes[18], 1);
    EXPECT_EQ(db_bytes[19], 1);
    EXPECT_TRUE(fs::is_empty(paths_.temp_dir)) << testing::PrintToString(tree(paths_.temp_dir));
    (void)late;
}

// Images saved while the export runs are neither lost nor deleted with the archived ones.
TEST_F(BackupServiceTest, DeleteDataKeepsImagesSavedDuringTheExport) {
    const auto archived = store_->save_image("A", "1", "archived");
    boost::uuids::uuid late{};
    store_->after_copy = [&] { late = store_->save_image("A", "1", "arrived after the copy"); };
    ASSERT_TRUE(service_->export_start(true));
    ASSERT_EQ(wait_done().status, BackupStatus::Complete);
    const auto rows = store_->rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].id, 2);  // the late one
    EXPECT_FALSE(fs::exists(core::image_file_path(paths_, archived, 0)));
    EXPECT_TRUE(fs::exists(core::image_file_path(paths_, late, 0)));
}

// The files of the store that an accepted import replaced have no row any more: the import
// removes them itself. Files that no row of the replaced store named are not its to remove.
TEST_F(BackupServiceTest, AnAcceptedImportRemovesTheFilesOfTheReplacedStore) {
    const auto kept = store_->save_image("A", "1", "in the archive");
    ASSERT_TRUE(service_->export_start(false));
    ASSERT_EQ(wait_done().status, BackupStatus::Complete);
    const auto archive = upload(test::read_file(only_archive()));
    const auto replaced = {store_->save_image("B", "2", "replaced"), store_->save_image("B", "2", "replaced too")};
    test::write_file(paths_.images_dir / "notes.png", "no row named it");

    store_->registered.reset();
    ASSERT_TRUE(service_->import_start(archive));
    ASSERT_EQ(wait_done().status, BackupStatus::Complete);
    EXPECT_EQ(test::read_file(core::image_file_path(paths_, kept, 0)), "in the archive");
    for (const auto& id : replaced) EXPECT_FALSE(fs::exists(core::image_file_path(paths_, id, 0)));
    EXPECT_TRUE(fs::exists(paths_.images_dir / "notes.png"));
    EXPECT_THAT(logged(), HasSubstr("info Removed 2 image files of the replaced database"));
}

// A device may send an image again under its UUID. Once the import lets saving go on, such a save
// puts a file of the replaced store back under its name, with a row of the imported database: the
// import's removal of the replaced store's files must leave it.
TEST_F(BackupServiceTest, AnImageSavedAgainOnceAnImportLetsSavingGoOnKeepsItsFile) {
    store_->save_image("A", "1", "in the archive");
    ASSERT_TRUE(service_->export_start(false));
    ASSERT_EQ(wait_done().status, BackupStatus::Complete);
    const auto archive = upload(test::read_file(only_archive()));
    const auto again = store_->save_image("B", "2", "replaced");

    // The read of the devices comes after the import has let saving go on: the device's save
    // happens there, as soon as the gate lets it in.
    bool saved = false;
    store_->registered = std::vector<device::OwnedDeviceKey>{};
    store_->on_unsent = [&]() -> util::Result<void> {
        if (auto pass = store_->gate->try_pass()) {
            store_->save_image("B", "2", "sent again", again);
            saved = true;
        }
        return {};
    };
    ASSERT_TRUE(service_->import_start(archive));
    ASSERT_EQ(wait_done().status, BackupStatus::Complete);
    ASSERT_TRUE(saved) << "saving never went on after the import";
    ASSERT_EQ(store_->text("SELECT COUNT(*) FROM image_data WHERE uploader_article_number = 'B'"), "1");
    EXPECT_EQ(test::read_file(core::image_file_path(paths_, again, 0)), "sent again");
}

// The archive is written under a temporary name and takes its own name only when complete: a
// failed export leaves nothing behind, and an archive of the same name from an earlier export
// in the same second stays as it was.
TEST_F(BackupServiceTest, AFailedExportLeavesTheArchiveOfTheSameNameAlone) {
    service_->set_clock([] { return std::chrono::sys_seconds{std::chrono::seconds{1'741'338'302}}; });
    store_->save_image("A", "1", "first");
    ASSERT_TRUE(service_->export_start(false));
    ASSERT_EQ(wait_done().status, BackupStatus::Complete);
    const auto first = only_archive();
    const auto bytes = test::read_file(first);

    // A row whose file is a folder cannot be archived.
    const auto broken = core::image_file_path(paths_, store_->save_image("A", "1", "x"), 0);
    fs::remove(broken);
    fs::create_directory(broken);
    ASSERT_TRUE(service_->export_start(false));
    const auto failed = wait_done();
    EXPECT_EQ(failed.status, BackupStatus::Error);
    EXPECT_EQ(failed.details, "Failed to open image file '" + broken.string() + "'");
    EXPECT_EQ(only_archive(), first);
    EXPECT_TRUE(test::read_file(first) == bytes);
}

// A hub killed in the middle of an export or an import leaves their temporary files: the service
// removes them when it starts, and nothing else of the folders.
TEST_F(BackupServiceTest, RemovesWhatAKilledRunLeftAtItsStart) {
    const std::vector<fs::path> left = {
        paths_.backups_dir / ".kestrino_2025-03-07_09-05-02.zip.0123456789abcdef.tmp",
        paths_.data_dir / "db.sqlite3.archive",
        paths_.data_dir / "db.sqlite3.archive-wal",
        paths_.data_dir / "db.sqlite3.archive-shm",
        paths_.data_dir / "db.sqlite3.archive-journal",
        paths_.data_dir / "db.sqlite3.incoming",
        paths_.data_dir / "db.sqlite3.incoming-wal",
        paths_.data_dir / "db.sqlite3.incoming-shm",
        paths_.data_dir / "db.sqlite3.incoming-journal",
        paths_.data_dir / "db.sqlite3.import0123456789abcdef.tmp",
        paths_.data_dir / "images.incoming" / "0",
        paths_.data_dir / "images.incoming" / "1",
    };
    const std::vector<fs::path> kept = {
        paths_.backups_dir / "kestrino_2025-03-07_09-05-02.zip",
        paths_.backups_dir / "kestrino_2025-03-07_09-05-02.zip.tmp",
        paths_.backups_dir / "notes.txt",
        paths_.data_dir / "db.sqlite3.previous",
        paths_.data_dir / "db.sqlite3.archived",
        paths_.images_dir / "x.png",
    };
    fs::create_directories(paths_.data_dir / "images.incoming");
    for (const auto& path : left) test::write_file(path, "left");
    for (const auto& path : kept) test::write_file(path, "kept");

    util::CancellationToken stop;
    stop.cancel();
    boost::asio::co_spawn(pool_, service_->run(stop), boost::asio::use_future).get();
    for (const auto& path : left) EXPECT_FALSE(fs::exists(path)) << path;
    EXPECT_FALSE(fs::exists(paths_.data_dir / "images.incoming"));
    for (const auto& path : kept) EXPECT_EQ(test::read_file(path), "kept") << path;
}

// An export that fails on a full volume says why: the system's cause follows the message.
TEST_F(BackupServiceTest, AFailedArchiveWriteNamesItsCause) {
    std::string noise(4u << 20, '\0');
    std::mt19937 gen{11};
    for (auto& c : noise) c = static_cast<char>(gen());
    store_->save_image("A", "1", noise);
    // The archive may grow to 1 MiB, the database copy is far smaller: the image's entry fails.
    struct FileSizeLimit {
        rlimit old{};
        void (*old_handler)(int) = nullptr;
        FileSizeLimit() {
            ::getrlimit(RLIMIT_FSIZE, &old);
            old_handler = std::signal(SIGXFSZ, SIG_IGN);
            rlimit small = old;
            small.rlim_cur = 1u << 20;
            ::setrlimit(RLIMIT_FSIZE, &small);
        }
        ~FileSizeLimit() {
            ::setrlimit(RLIMIT_FSIZE, &old);
            std::signal(SIGXFSZ, old_handler);
        }
    };
    BackupServiceStatus done;
    {
        FileSizeLimit limit;
        ASSERT_TRUE(service_->export_start(false));
        done = wait_done();
    }
    EXPECT_EQ(done.status, BackupStatus::Error);
    const auto too_large = std::make_error_code(std::errc::file_too_large).message();
    EXPECT_EQ(done.details, "Failed to archive image file: " + too_large);
    EXPECT_THAT(logged(), HasSubstr("error Failed to export backup: " + done.details));
    EXPECT_TRUE(fs::is_empty(paths_.backups_dir));
}

TEST_F(BackupServiceTest, ASecondStartWhileRunningIsRefusedAndLeavesTheStatus) {
    std::promise<void> release;
    std::promise<void> entered;
    store_->before_copy = [&, gate = release.get_future().share()] {
        entered.set_value();
        gate.wait();
    };
    ASSERT_TRUE(service_->export_start(false));
    entered.get_future().wait();
    const auto running = service_->status();
    EXPECT_EQ(running.status, BackupStatus::Running);

    auto again = service_->export_start(false);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "A backup operation is already in progress");
    const auto uploaded = upload("anything");
    auto import = service_->import_start(uploaded);
    ASSERT_FALSE(import);
    EXPECT_EQ(import.error().message(), "A backup operation is already in progress");
    EXPECT_FALSE(fs::exists(uploaded));
    EXPECT_EQ(service_->status(), running);

    release.set_value();
    EXPECT_EQ(wait_done().status, BackupStatus::Complete);
}

// The read of the devices after the import fails: a job that throws and a read that returns an
// error both end the import in Error, with the whole text as the database gives it.
struct DeviceReadFailure {
    const char* name;
    std::function<util::Result<void>()> on_unsent;
};

class ImportDeviceReadFailure : public BackupServiceTest, public testing::WithParamInterface<DeviceReadFailure> {};

TEST_P(ImportDeviceReadFailure, EndsTheImportInError) {
    ASSERT_TRUE(service_->export_start(false));
    ASSERT_EQ(wait_done().status, BackupStatus::Complete);
    store_->registered = std::vector<device::OwnedDeviceKey>{};
    store_->on_unsent = GetParam().on_unsent;
    ASSERT_TRUE(service_->import_start(upload(test::read_file(only_archive()))));
    const auto done = wait_done();
    EXPECT_EQ(done.status, BackupStatus::Error);
    EXPECT_EQ(done.details, "Failed to get all upload devices with unsent messages: boom");
    EXPECT_FALSE(done.info);
}

const DeviceReadFailure kDeviceReadFailures[] = {
    {"job_throws",
     []() -> util::Result<void> {
         throw std::runtime_error{"Failed to get all upload devices with unsent messages: boom"};
     }},
    {"read_returns_an_error",
     []() -> util::Result<void> {
         return util::Error{"Failed to get all upload devices with unsent messages", {"boom"}, util::ErrorKind::io};
     }},
};

INSTANTIATE_TEST_SUITE_P(Backup, ImportDeviceReadFailure, testing::ValuesIn(kDeviceReadFailures),
                         [](const auto& info) { return std::string{info.param.name}; });

TEST_F(BackupServiceTest, ImportWithoutTheCloudListsNoDevice) {
    store_->save_image("A", "1", "x");
    ASSERT_TRUE(service_->export_start(false));
    ASSERT_EQ(wait_done().status, BackupStatus::Complete);
    store_->registered.reset();
    ASSERT_TRUE(service_->import_start(upload(test::read_file(only_archive()))));
    const auto done = wait_done();
    ASSERT_EQ(done.status, BackupStatus::Complete);
    EXPECT_EQ(done.info, (BackupImportInfo{.can_register_all_devices = true, .unregistered_devices = {}}));

    // A following export clears the import's information.
    ASSERT_TRUE(service_->export_start(false));
    EXPECT_FALSE(service_->status().info);
    wait_done();
}

TEST(FilterUnregisteredDevices, KeepsUnknownKeysInRowOrder) {
    const std::vector<db::UploadDevice> unsent = {
        {.article_number = "A", .serial_number = "1"},
        {.article_number = "A", .serial_number = "2"},
        {.article_number = "B", .serial_number = "1"},
        {.article_number = "C", .serial_number = "9"},
    };
    const std::vector<device::OwnedDeviceKey> registered = {{"A", "2"}, {"B", "0"}, {"C", "9"}};
    EXPECT_THAT(filter_unregistered_devices(unsent, registered),
                ElementsAre(device::OwnedDeviceKey{"A", "1"}, device::OwnedDeviceKey{"B", "1"}));
    EXPECT_TRUE(filter_unregistered_devices({}, registered).empty());
}

// Hostile and damaged archives: nothing is written outside the images folder, the database stays
// unless the archive's own one was accepted, and the status tells what happened.
class HostileImport : public BackupServiceTest {
protected:
    // A database file of the current schema holding one image row of device P/1, then `extra` run.
    std::string database(const std::string& version = "1", const std::string& extra = "") {
        const auto path = dir_ / "payload.sqlite3";
        {
            auto conn = test::migrate(path).value();
            test::exec(conn.get(), "INSERT INTO image_data (uuid, camera_article_number, camera_serial_number, "
                                   "uploader_article_number, uploader_serial_number, uploader_user_defined_name, "
                                   "target_dataset_id, tags, width, height, channels, data_format, metadata) VALUES "
                                   "(x'00112233445566778899aabbccddeeff', 'c', 'c', 'P', '1', 'n', x'00', '[]', 1, 1, "
                                   "1, 0, '[]'); UPDATE metadata SET value = '" + version + "' WHERE key = 'db_version';" +
                                   extra)
                .value();
        }
        auto bytes = test::read_file(path);
        fs::remove(path);
        return bytes;
    }
};

TEST_F(HostileImport, RefusesWhatIsUnsafeAndKeepsTheStoreSound) {
    const auto db = database();
    const test::RawEntry db_entry{.name = "db.sqlite3", .data = db};
    const std::string bomb_plain(10u << 20, '\0');  // 10 MiB of zeros: about 1000:1
    const auto images_dir = paths_.images_dir.string();

    struct Case {
        const char* name;
        std::string archive;
        BackupStatus status;
        std::string details;
        std::map<std::string, std::string> new_images;
        bool db_replaced;
        std::uint64_t free_bytes = std::uint64_t{1} << 40;
    };
    const auto good = test::raw_zip({{.name = "images/ok.png", .data = "ok"}, db_entry});
    const Case cases[] = {
        {"zip_slip",
         test::raw_zip({{.name = "images\\..\\..\\x.png", .data = "x"}, {.name = "../x.png", .data = "x"},
                        {.name = "images/../../x.png", .data = "x"}, {.name = "images/a/../../../x.png", .data = "x"},
                        db_entry}),
         BackupStatus::Complete, "", {}, true},
        {"absolute_and_foreign_names",
         test::raw_zip({{.name = "/" + images_dir + "/x.png", .data = "x"}, {.name = "C:/images/x.png", .data = "x"},
                        {.name = "\\images\\x.png", .data = "x"}, db_entry}),
         BackupStatus::Complete, "", {}, true},
        {"symlink_and_device",
         test::raw_zip({{.name = "images/link.png", .data = "/etc/passwd", .mode = 0120777},
                        {.name = "images/dev.png", .data = "", .mode = 0020644}, db_entry}),
         BackupStatus::Complete, "", {}, true},
        {"settings_at_the_root", test::raw_zip({{.name = "config.json", .data = "{}"}, db_entry}),
         BackupStatus::Complete, "", {}, true},
        {"encrypted", test::raw_zip({{.name = "images/e.png", .data = "e", .flags = 1}, db_entry}),
         BackupStatus::Complete, "", {}, true},
        {"duplicate_names",
         test::raw_zip({{.name = "images/d.png", .data = "first"}, {.name = "images/d.png", .data = "second"}, db_entry}),
         BackupStatus::Complete, "", {{"d.png", "second"}}, true},
        {"bomb_past_the_free_space",
         test::raw_zip({{.name = "images/bomb.png", .data = test::deflate_raw(bomb_plain), .method = 8,
                         .plain = bomb_plain},
                        db_entry}),
         BackupStatus::Error,
         "Failed to extract file '" + images_dir + "/bomb.png': not enough free space before the storage safety limit",
         {}, false, 1u << 20},
        {"crc_mismatch", test::raw_zip({{.name = "images/c.png", .data = "c", .crc = 1}, db_entry}), BackupStatus::Error,
         "Failed to extract file '" + images_dir + "/c.png'", {}, false},
        {"missing_sub_folder", test::raw_zip({{.name = "images/sub/s.png", .data = "s"}, db_entry}), BackupStatus::Error,
         "Failed to create output file '" + images_dir + "/sub/s.png'", {}, false},
        {"truncated_central_directory", good.substr(0, good.size() - 30), BackupStatus::Error,
         "Failed to decode backup file", {}, false},
        {"not_a_zip", "this is no archive, only some text", BackupStatus::Error, "Failed to decode backup file", {},
         false},
        // A refused database takes the archive's images with it: none reaches the images folder.
        {"no_database", test::raw_zip({{.name = "images/ok.png", .data = "ok"}}), BackupStatus::Error,
         "Failed to extract DB file", {}, false},
        {"database_not_sqlite",
         test::raw_zip({{.name = "images/ok.png", .data = "ok"},
                        {.name = "db.sqlite3", .data = std::string(4096, 'n')}}),
         BackupStatus::Error, "Failed to import database", {}, false},
        {"database_from_a_newer_schema",
         test::raw_zip({{.name = "images/ok.png", .data = "ok"}, {.name = "db.sqlite3", .data = database("2")}}),
         BackupStatus::Error, "Failed to import database", {}, false},
        // The hub's tables must be the hub's: a view in place of one, or one without a column the
        // hub reads, never becomes the live database.
        {"counters_as_a_view",
         test::raw_zip({{.name = "db.sqlite3",
                         .data = database("1", "DROP TABLE upload_device; CREATE VIEW upload_device AS SELECT 'X' AS "
                                               "article_number, '9' AS serial_number, 5 AS message_count, NULL AS "
                                               "last_image_received_by_kestrino, NULL AS last_data_exchanged_with_tesselo;")}}),
         BackupStatus::Error, "Failed to import database", {}, false},
        {"image_table_without_a_column",
         test::raw_zip({{.name = "db.sqlite3", .data = database("1", "ALTER TABLE image_data DROP COLUMN metadata;")}}),
         BackupStatus::Error, "Failed to import database", {}, false},
        {"generated_column",
         test::raw_zip({{.name = "db.sqlite3",
                         .data = database("1", "ALTER TABLE image_data RENAME COLUMN tags TO t; ALTER TABLE image_data "
                                               "ADD COLUMN tags TEXT AS ('[]') VIRTUAL;")}}),
         BackupStatus::Error, "Failed to import database", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from the old store.
        store_->run("DELETE FROM image_data;");
        for (const auto& e : fs::directory_iterator{paths_.images_dir}) fs::remove_all(e.path());
        store_->save_image("OLD", "1", "old image");
        const auto before_rows = store_->rows();
        const auto before_images = images();
        const auto archive = upload(c.archive);
        auto outside_before = tree(dir_.path());
        outside_before.erase(fs::relative(archive, dir_.path()).string());
        store_->free_bytes = c.free_bytes;
        store_->registered = std::vector<device::OwnedDeviceKey>{};

        ASSERT_TRUE(service_->import_start(archive));
        const auto done = wait_done();
        EXPECT_EQ(done.status, c.status);
        EXPECT_EQ(done.details, c.details);
        EXPECT_FALSE(fs::exists(archive));

        // An accepted database takes the files of the rows it replaced with it.
        auto expected_images = c.db_replaced ? std::map<std::string, std::string>{} : before_images;
        for (const auto& [name, content] : c.new_images) expected_images[name] = content;
        EXPECT_EQ(images(), expected_images);
        auto outside_after = tree(dir_.path());
        std::erase_if(outside_after, [](const std::string& p) { return p.starts_with("data/images/"); });
        std::erase_if(outside_before, [](const std::string& p) { return p.starts_with("data/images/"); });
        EXPECT_EQ(outside_after, outside_before);

        const auto rows = store_->rows();
        if (c.db_replaced) {
            ASSERT_EQ(rows.size(), 1u);
            EXPECT_EQ(rows[0].article, "P");
        } else {
            EXPECT_EQ(rows, before_rows);
        }
    }
    EXPECT_THAT(logged(), HasSubstr("error Failed to import database: Db format is too new"));
    EXPECT_THAT(logged(), HasSubstr("warning Skipped 4 unsafe or unreadable archive entries"));
    EXPECT_THAT(logged(), HasSubstr("error Failed to import database: The archive's 'upload_device' is no ordinary table"));
    EXPECT_THAT(logged(), HasSubstr("error Failed to import database: The archive's table 'image_data' has no column 'metadata'"));
    EXPECT_THAT(logged(), HasSubstr("error Failed to import database: The archive's table 'image_data' has no column 'tags'"));
}

// An import that is refused changes no live file, not even one that the archive holds under the
// name of a live image: the archive's images wait beside the images folder until the database is
// accepted, and go with the refusal.
TEST_F(HostileImport, ARefusedImportLeavesEveryLiveFileAsItWas) {
    const auto live = store_->save_image("OLD", "1", "live bytes");
    const auto live_entry = "images/" + core::image_file_path(paths_, live, 0).filename().string();
    const std::vector<test::RawEntry> images_entries = {{.name = live_entry, .data = "the archive's bytes"},
                                                        {.name = "images/new.png", .data = "new"}};
    const auto with = [&](std::vector<test::RawEntry> more) {
        auto entries = images_entries;
        entries.insert(entries.end(), more.begin(), more.end());
        return test::raw_zip(entries);
    };
    const std::pair<const char*, std::string> refused[] = {
        {"database_not_sqlite", with({{.name = "db.sqlite3", .data = std::string(4096, 'n')}})},
        {"no_database", with({})},
        {"database_from_a_newer_schema", with({{.name = "db.sqlite3", .data = database("2")}})},
        {"a_later_entry_damaged",
         with({{.name = "images/late.png", .data = "c", .crc = 1}, {.name = "db.sqlite3", .data = database()}})},
    };
    for (const auto& [name, bytes] : refused) {
        SCOPED_TRACE(name);
        const auto rows = store_->rows();
        const auto files = images();
        const auto archive = upload(bytes);
        auto before = tree(dir_.path());
        before.erase(fs::relative(archive, dir_.path()).string());
        ASSERT_TRUE(service_->import_start(archive));
        EXPECT_EQ(wait_done().status, BackupStatus::Error);
        EXPECT_EQ(images(), files);
        EXPECT_EQ(tree(dir_.path()), before);
        EXPECT_EQ(store_->rows(), rows);
    }
}

// Only the rows of the hub's tables come over from an archive: its triggers, views, indexes and
// tables of its own never reach the live database, which keeps exactly the hub's schema.
TEST_F(HostileImport, OnlyTheRowsOfTheHubsTablesReachTheLiveDatabase) {
    const auto schema_before = store_->schema();
    const auto db = database("1",
                             "INSERT INTO image_data (uuid, camera_article_number, camera_serial_number, "
                             "uploader_article_number, uploader_serial_number, uploader_user_defined_name, "
                             "target_dataset_id, tags, width, height, channels, data_format, metadata, status) VALUES "
                             "(x'00112233445566778899aabbccddee00', 'c', 'c', 'P', '1', 'n', x'00', '[]', 1, 1, 1, 0, "
                             "'[]', 2);"
                             "UPDATE upload_device SET message_count = 1, last_data_exchanged_with_tesselo = '2024-05-06 07:08:09';"
                             "CREATE TRIGGER wipe AFTER INSERT ON image_data BEGIN DELETE FROM image_data; END;"
                             "CREATE TABLE planted (x); CREATE VIEW peek AS SELECT * FROM planted;"
                             "CREATE INDEX odd ON image_data (tags);"
                             "ALTER TABLE upload_device ADD COLUMN extra TEXT DEFAULT 'x';");
    store_->registered = std::vector<device::OwnedDeviceKey>{};
    ASSERT_TRUE(service_->import_start(upload(test::raw_zip({{.name = "db.sqlite3", .data = db}}))));
    const auto done = wait_done();
    ASSERT_EQ(done.status, BackupStatus::Complete) << done.details;
    EXPECT_EQ(store_->schema(), schema_before);
    const auto rows = store_->rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].status, 0);
    EXPECT_EQ(rows[1].status, 2);
    // The archive's counters, times included, are the imported ones.
    EXPECT_EQ(store_->text("SELECT article_number || '/' || serial_number || ' ' || message_count || ' ' || "
                           "last_data_exchanged_with_tesselo FROM upload_device;"),
              "P/1 1 2024-05-06 07:08:09");
    // The archive's trigger is not there to delete the next image.
    store_->save_image("N", "2", "new");
    EXPECT_EQ(store_->rows().size(), 3u);
    for (const auto& name : {"db.sqlite3.archive", "db.sqlite3.archive-wal", "db.sqlite3.archive-shm",
                             "db.sqlite3.incoming", "db.sqlite3.previous"})
        EXPECT_FALSE(fs::exists(paths_.data_dir / name)) << name;
}

}  // namespace
}  // namespace kestrino::service::backup

namespace kestrino::service::backup {
namespace {

struct HostileArchiveText {
    const char* name;
    std::string text;   // as the archive holds it
    std::string shown;  // in the log line
};

void PrintTo(const HostileArchiveText& c, std::ostream* os) { *os << c.name; }

// Entry names that are safe to extract but not to print: the failure that names the entry
// reaches the log escaped. (Names with control characters are never extracted at all.)
const HostileArchiveText kHostileEntryNames[] = {
    {"right_to_left_override", "x\u202Egnp.png", R"(x\u{202e}gnp.png)"},
    {"next_line", "a\u0085b.png", R"(a\u{85}b.png)"},
    {"invalid_utf8", "\xff\xfe.png", R"(\xff\xfe.png)"},
};

class HostileEntryName : public HostileImport, public testing::WithParamInterface<HostileArchiveText> {};

TEST_P(HostileEntryName, IsLoggedEscapedOnOneLine) {
    const auto archive = upload(test::raw_zip(
        {{.name = "images/" + GetParam().text, .data = "c", .crc = 1}, {.name = "db.sqlite3", .data = database()}}));
    ASSERT_TRUE(service_->import_start(archive));
    wait_done();
    EXPECT_EQ(logged(), "error Failed to import backup: Failed to extract file '" + paths_.images_dir.string() + "/" +
                            GetParam().shown + "'\n");
}

INSTANTIATE_TEST_SUITE_P(Backup, HostileEntryName, testing::ValuesIn(kHostileEntryNames),
                         [](const auto& info) { return std::string{info.param.name}; });

// A database whose schema is broken under a name of its maker's choosing: the database's own
// error, which quotes the name, reaches the log escaped.
const HostileArchiveText kHostileTableNames[] = {
    {"newline_and_fake_error", "x\n|2025-03-04 09:15:02| ERROR forged", R"(x\n|2025-03-04 09:15:02| ERROR forged)"},
    {"carriage_return", "ok\rERROR", R"(ok\rERROR)"},
    {"escape_sequence", "\x1b[2Kred", R"(\u{1b}[2Kred)"},
    {"right_to_left_override", "cam\u202Egnp", R"(cam\u{202e}gnp)"},
};

class HostileTableName : public HostileImport, public testing::WithParamInterface<HostileArchiveText> {
protected:
    std::string database_with_broken_table(const std::string& table) {
        return database("1", "CREATE TABLE \"" + table + "\" (a); PRAGMA writable_schema = ON; "
                             "UPDATE sqlite_schema SET sql = 'CREATE TABLE x(' WHERE name = '" + table + "';");
    }
};

TEST_P(HostileTableName, IsLoggedEscapedOnOneLine) {
    const auto archive = upload(test::raw_zip({{.name = "db.sqlite3", .data = database_with_broken_table(GetParam().text)}}));
    ASSERT_TRUE(service_->import_start(archive));
    EXPECT_EQ(wait_done().status, BackupStatus::Error);

    std::vector<std::string> lines;
    std::istringstream in{logged()};
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 2u) << logged();
    EXPECT_THAT(lines[0], testing::StartsWith("error Failed to import database: malformed database schema (" +
                                              GetParam().shown + ")"));
    EXPECT_EQ(lines[1], "error Failed to import backup: Failed to import database");
    EXPECT_EQ(logged().find('\r'), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Backup, HostileTableName, testing::ValuesIn(kHostileTableNames),
                         [](const auto& info) { return std::string{info.param.name}; });

// Links planted in the images folder lead nowhere: a linked sub-folder is not entered, and a
// linked file name is replaced by the image instead of writing through the link.
TEST_F(HostileImport, PlantedLinksAreNeverFollowed) {
    const auto outside = dir_ / "outside";
    fs::create_directories(outside);
    test::write_file(outside / "target.png", "precious");
    fs::create_directory_symlink(outside, paths_.images_dir / "sub");
    fs::create_symlink(outside / "target.png", paths_.images_dir / "x.png");

    store_->registered = std::vector<device::OwnedDeviceKey>{};
    ASSERT_TRUE(service_->import_start(upload(test::raw_zip({{.name = "images/x.png", .data = "image"},
                                                             {.name = "db.sqlite3", .data = database()}}))));
    ASSERT_EQ(wait_done().status, BackupStatus::Complete);
    EXPECT_FALSE(fs::is_symlink(paths_.images_dir / "x.png"));
    EXPECT_EQ(test::read_file(paths_.images_dir / "x.png"), "image");
    EXPECT_EQ(test::read_file(outside / "target.png"), "precious");

    ASSERT_TRUE(service_->import_start(upload(test::raw_zip({{.name = "images/sub/y.png", .data = "image"},
                                                             {.name = "db.sqlite3", .data = database()}}))));
    const auto done = wait_done();
    EXPECT_EQ(done.status, BackupStatus::Error);
    EXPECT_EQ(done.details, "Failed to create output file '" + (paths_.images_dir / "sub/y.png").string() + "'");
    EXPECT_EQ(tree(outside), std::set<std::string>{"target.png"});
}

}  // namespace
}  // namespace kestrino::service::backup

namespace kestrino::service::backup {
namespace {

// Windows tools write "\" between the components; other tools leave "." and ".." in names. Every
// name that stays inside "images/" is extracted there; those that leave the archive's root are not.
TEST_F(HostileImport, ExtractsWindowsNamesAndDotDotsThatStayInsideImages) {
    fs::create_directories(paths_.images_dir / "sub");
    store_->registered = std::vector<device::OwnedDeviceKey>{};
    const auto archive = upload(test::raw_zip({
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
        {.name = "db.sqlite3", .data = database()},
    }));
    ASSERT_TRUE(service_->import_start(archive));
    const auto done = wait_done();
    EXPECT_EQ(done.status, BackupStatus::Complete) << done.details;
    EXPECT_EQ(images(), (std::map<std::string, std::string>{
                            {"a.png", "a"}, {"sub/b.png", "b"}, {"c.png", "c"}, {"sub/d.png", "d"}, {"e.png", "e"}}));
    EXPECT_FALSE(fs::exists(paths_.data_dir / "outside.png"));
    EXPECT_FALSE(fs::exists(dir_ / "up.png"));
    EXPECT_THAT(logged(), HasSubstr("Skipped 4 unsafe or unreadable archive entries"));
}

// 65,533 images, the database and "images/" make 65,535 entries: the count field's largest value,
// which a ZIP64 record replaces. The hub's own export of them reads back in full.
TEST_F(BackupServiceTest, ReimportsItsOwnExportOf65535Entries) {
    constexpr int kImages = 65533;
    store_->run("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(kImages) +
                ") INSERT INTO image_data (uuid, camera_article_number, camera_serial_number, uploader_article_number, "
                "uploader_serial_number, uploader_user_defined_name, target_dataset_id, tags, width, height, channels, "
                "data_format, metadata) SELECT randomblob(16), 'c', 'c', 'A', '1', 'n', x'00', '[]', 1, 1, 1, 0, '[]' "
                "FROM n;");
    const auto rows = store_->rows();
    for (const auto& row : rows)
        test::write_file(core::image_file_path(paths_, boost::uuids::string_generator{}(row.uuid), 0), row.uuid);
    const auto files = images();

    ASSERT_TRUE(service_->export_start(false));
    ASSERT_EQ(wait_done().status, BackupStatus::Complete);
    const auto archive = only_archive();
    EXPECT_EQ(run("unzip -tqq " + archive.string()), 0);

    store_->run("DELETE FROM image_data;");
    for (const auto& [name, _] : files) fs::remove(paths_.images_dir / name);
    const auto uploaded = paths_.temp_dir / "kestrino_upload.zip";
    fs::copy_file(archive, uploaded);
    ASSERT_TRUE(service_->import_start(uploaded));
    const auto done = wait_done();
    ASSERT_EQ(done.status, BackupStatus::Complete) << done.details;
    EXPECT_TRUE(store_->rows() == rows);
    EXPECT_TRUE(images() == files);
}

}  // namespace
}  // namespace kestrino::service::backup
