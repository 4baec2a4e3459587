#include "service/storage/storage_service.hpp"

#include "core/app_paths.hpp"
#include "core/cli_args.hpp"
#include "crash_image.hpp"
#include "image_message_builder.hpp"
#include "private_volume.hpp"
#include "service/config/config_service.hpp"
#include "service/db/database.hpp"
#include "service/db/image_queries.hpp"
#include "service/db/upload_device.hpp"
#include "service/storage/image_saving.hpp"
#include "service/storage/images_mount.hpp"
#include "support/bed_unavailable.hpp"
#include "support/app_paths_under.hpp"
#include "support/capturing_logger.hpp"
#include "support/temp_dir.hpp"
#include "util/task.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace kestrino::service::storage {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

int count_of(const std::string& text, const std::string& part) {
    int n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// A storage service over real folders and a real database, run on a test io_context; all of them
// on a private volume of that many bytes when one is asked for.
class StorageServiceTest : public testing::Test {
protected:
    explicit StorageServiceTest(std::uint64_t volume_bytes = 0)
        : volume_{volume_bytes == 0 ? nullptr : std::make_unique<test::PrivateVolume>(dir_.path(), volume_bytes)} {}

    void build(core::CliArgs args, StorageServiceStatus status = kRoomy) {
        auto paths = kestrino::test::app_paths_under(dir_.path());
        ASSERT_TRUE(core::app_paths_create_dirs(paths));
        config_ = config::config_service_new(std::move(args), paths, log_);
        db_ = db::db_new(config_, *log_).value();
        service_ = std::make_shared<StorageService>(dir_.path(), config_, db_, blocking_, status, log_);
        log_text_.str("");
    }

    void start() { task_.emplace(util::spawn(io_.get_executor(), service_->run(stop_))); }

    // Runs the io_context until `done` holds; false after a generous deadline.
    bool run_until(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            io_.restart();
            io_.run_for(2ms);
        }
        return true;
    }

    void stop() {
        stop_.cancel();
        ASSERT_TRUE(run_until([&] { return task_->is_finished(); }));
    }

    // Pushes until a saving task takes the message (the task subscribes once it runs).
    void queue(const std::vector<std::uint8_t>& message) {
        ASSERT_TRUE(run_until([&] { return service_->storage_queue_image(message); }));
    }

    std::uint64_t row_count() { return db::image_data_select_page(*db_, 0, 0).value().total; }

    // The database as the next start finds it: there already, so that files it does not name go.
    void reopen_database() {
        db_.reset();
        db_ = db::db_new(config_, *log_).value();
        ASSERT_EQ(db_->origin(), db::DbOrigin::opened);
        log_text_.str("");
    }

    std::vector<std::string> image_files() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator{config_->paths.images_dir})
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    // Saving one image at a time, with a first image saved: the saving task has subscribed.
    void start_with_one_saved(std::chrono::milliseconds loss_report_period = kLossReportPeriod) {
        build({.storage_concurrency = 1});
        service_ = std::make_shared<StorageService>(dir_.path(), config_, db_, blocking_, kRoomy, log_, kStatusPeriod,
                                                    loss_report_period);
        start();
        queue(test::image_message({.uuid = test::crash_image_uuid(0)}));
        ASSERT_TRUE(run_until([&] { return row_count() == 1; }));
    }

    void overrun_queue();
    std::uint64_t sent_ = 0;  // the last image number overrun_queue sent

    static constexpr StorageServiceStatus kRoomy{.total_space = 100'000, .min_required_space = 10'000,
                                                 .occupied_space = 1'000, .is_above_safety_limit = false};

    kestrino::test::TempDir dir_;
    // Before the blocking pool, whose threads must see it.
    std::unique_ptr<test::PrivateVolume> volume_;
    std::ostringstream log_text_;
    std::shared_ptr<spdlog::logger> log_ = kestrino::test::capturing_logger(log_text_, "storage");
    std::shared_ptr<config::ConfigService> config_;
    std::shared_ptr<db::Database> db_;
    std::shared_ptr<StorageService> service_;
    asio::thread_pool blocking_{4};
    asio::io_context io_;
    util::CancellationToken stop_;
    std::optional<util::JoinHandle<void>> task_;
};

TEST_F(StorageServiceTest, MessageWithoutSaverIsDroppedWithAnErrorLine) {
    build({});
    EXPECT_FALSE(service_->storage_queue_image(test::image_message({})));
    EXPECT_EQ(log_text_.str(), "error Failed to queue image data for saving\n");
}

TEST_F(StorageServiceTest, OneSlotSavesQueuedImagesInQueueOrder) {
    build({.storage_concurrency = 1});
    start();
    std::vector<std::string> sent;
    for (std::uint64_t n = 0; n < 6; ++n) {
        sent.push_back(test::crash_image_uuid(5 - n));  // not the order of the names
        queue(test::image_message({.uuid = sent.back()}));
    }
    ASSERT_TRUE(run_until([&] { return row_count() == 6; }));
    stop();

    std::vector<std::string> stored;
    for (const auto& row : db::image_data_select_page(*db_, 0, 10).value().rows)
        stored.push_back(boost::uuids::to_string(row.uuid));
    EXPECT_EQ(stored, sent);
    // Pushes before the saving task subscribed were refused with their own line; nothing else.
    EXPECT_EQ(count_of(log_text_.str(), "info Storage service started\n"), 1);
    EXPECT_THAT(log_text_.str(), testing::EndsWith("info Storage service stopped\n"));
    EXPECT_EQ(count_of(log_text_.str(), "\n"),
              2 + count_of(log_text_.str(), "error Failed to queue image data for saving\n"));
}

TEST_F(StorageServiceTest, AtTheSafetyLimitNothingIsSavedAndTheWarningComesOnce) {
    auto full = kRoomy;
    full.is_above_safety_limit = true;
    build({}, full);
    start();
    for (int n = 0; n < 3; ++n) queue(test::image_message({}));
    ASSERT_TRUE(run_until([&] { return log_text_.str().find("warning") != std::string::npos; }));
    stop();
    // Once per run of refusals: a save that ends gives back what it reserved beyond its real size,
    // so near the limit a later, smaller need may fit again and start a new run.
    EXPECT_GE(count_of(log_text_.str(), "warning Storage safety limit reached. Disabled image saving\n"), 1);
    EXPECT_EQ(row_count(), 0u);
    EXPECT_THAT(std::vector<fs::directory_entry>(fs::directory_iterator{config_->paths.images_dir}, {}), IsEmpty());
}

TEST_F(StorageServiceTest, StatusIsMeasuredAgainAndKeptWhenTheVolumeIsGone) {
    build({});
    const auto mount = find_images_mount(config_->paths.images_dir).value();
    auto measured = std::make_shared<StorageService>(mount, config_, db_, blocking_, kRoomy, log_, 10ms);
    // No volume is mounted at the test folder itself: every measurement fails.
    auto lost = std::make_shared<StorageService>(dir_.path(), config_, db_, blocking_, kRoomy, log_, 10ms);
    auto first = util::spawn(io_.get_executor(), measured->run(stop_));
    auto second = util::spawn(io_.get_executor(), lost->run(stop_));

    ASSERT_TRUE(run_until([&] {
        return measured->storage_status() != kRoomy &&
               log_text_.str().find("error Failed to get storage service status: ") != std::string::npos;
    }));
    stop_.cancel();
    ASSERT_TRUE(run_until([&] { return first.is_finished() && second.is_finished(); }));
    EXPECT_GT(measured->storage_status().total_space, 0u);
    EXPECT_EQ(lost->storage_status(), kRoomy);
    EXPECT_THAT(log_text_.str(), HasSubstr("error Failed to get storage service status: No such mount\n"));
}

TEST_F(StorageServiceTest, StopsAtOnceWhenCancelledBeforeAnyMessage) {
    build({});
    stop_.cancel();
    start();
    ASSERT_TRUE(run_until([&] { return task_->is_finished(); }));
    EXPECT_EQ(log_text_.str(), "info Storage service started\ninfo Storage service stopped\n");
}

TEST_F(StorageServiceTest, DeletingAllImagesRemovesRowsAndFilesAndLogsAMissingFile) {
    build({});
    const auto images = config_->paths.images_dir;
    for (std::uint64_t n = 0; n < 3; ++n)
        storage_save_image(images, *db_, test::image_message({.uuid = test::crash_image_uuid(n)}), *log_).value();
    fs::remove(images / (test::crash_image_uuid(1) + ".png"));

    service_->storage_delete_all_images().value();
    EXPECT_EQ(row_count(), 0u);
    EXPECT_THAT(std::vector<fs::directory_entry>(fs::directory_iterator{images}, {}), IsEmpty());
    EXPECT_EQ(count_of(log_text_.str(), "error Failed to remove '"), 1);
    EXPECT_THAT(log_text_.str(), HasSubstr(test::crash_image_uuid(1) + ".png"));

    log_text_.str("");
    service_->storage_delete_all_images().value();  // nothing left: nothing to log
    EXPECT_EQ(log_text_.str(), "");
}

TEST_F(StorageServiceTest, DeletingADevicesWaitingImagesKeepsEverythingElse) {
    build({});
    const auto images = config_->paths.images_dir;
    const auto save = [&](std::uint64_t n, const char* article) {
        storage_save_image(images, *db_,
                           test::image_message({.uuid = test::crash_image_uuid(n), .uploader_article_number = article}),
                           *log_).value();
    };
    save(0, "A");
    save(1, "A");  // uploaded below
    save(2, "B");
    const std::uint64_t uploaded[] = {2};
    db::image_data_update_status(*db_, uploaded, db::ImageDataStatus::Uploaded).value();
    EXPECT_TRUE(upload_device_has_unsent(*db_, "A", "60097").value());
    EXPECT_FALSE(upload_device_has_unsent(*db_, "never", "seen").value());

    delete_device_ready_images(*db_, images, "A", "60097", *log_).value();
    EXPECT_FALSE(upload_device_has_unsent(*db_, "A", "60097").value());
    EXPECT_TRUE(upload_device_has_unsent(*db_, "B", "60097").value());
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator{images}) left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_THAT(left, ElementsAre(test::crash_image_uuid(1) + ".png", test::crash_image_uuid(2) + ".png"));
    EXPECT_EQ(log_text_.str(), "");
}

// A deletion started for a disconnected device belongs to the service: its stop line comes after it.
TEST_F(StorageServiceTest, StopWaitsForADeviceDataDeletionStartedBeforeIt) {
    build({});
    storage_save_image(config_->paths.images_dir, *db_,
                       test::image_message({.uuid = test::crash_image_uuid(0), .uploader_article_number = "A"}), *log_)
        .value();
    ASSERT_TRUE(upload_device_has_unsent(*db_, "A", "60097").value());
    // The database is held elsewhere, so the deletion waits for its connection.
    std::promise<void> held;
    std::promise<void> release;
    std::thread holder{[&] {
        db_->with_connection([&](db::Connection&) {
            held.set_value();
            release.get_future().wait();
        });
    }};
    held.get_future().wait();
    log_text_.str("");
    start();
    service_->start_device_data_deletion("A", "60097");
    stop_.cancel();
    const auto until = std::chrono::steady_clock::now() + 200ms;
    while (std::chrono::steady_clock::now() < until) io_.run_for(5ms);
    EXPECT_FALSE(task_->is_finished());

    release.set_value();
    holder.join();
    ASSERT_TRUE(run_until([&] { return task_->is_finished(); }));
    EXPECT_FALSE(upload_device_has_unsent(*db_, "A", "60097").value());
    EXPECT_EQ(log_text_.str(), "info Storage service started\ninfo Storage service stopped\n");
}

TEST_F(StorageServiceTest, NewServiceMeasuresTheImagesVolume) {
    build({.skip_storage_check = true});
    auto built = storage_service_new(config_, db_, blocking_, log_);
    ASSERT_TRUE(built) << built.error().report();
    const auto status = (*built)->storage_status();
    EXPECT_GT(status.total_space, 0u);
    EXPECT_TRUE(status.is_above_safety_limit);  // skipping the check reports the limit reached
}

// What an interrupted run left goes once the service runs, not while the hub is built, so that
// the web service starts at once; an image that arrives meanwhile waits for the clean-up, is
// saved after it and keeps its file.
TEST_F(StorageServiceTest, StartUpCleanUpRunsInTheBackgroundAndSavingWaitsForIt) {
    build({});
    reopen_database();
    const auto images = config_->paths.images_dir;
    constexpr std::uint64_t kOrphans = 2000;
    for (std::uint64_t n = 1; n <= kOrphans; ++n)
        kestrino::test::write_file(images / (test::crash_image_uuid(n) + ".png"), "");
    const std::vector<std::string> leftovers = {
        ".saving-1.2.ab.tmp",                                               // a save's
        "." + test::crash_image_uuid(9000) + ".png.part-0123456789abcdef",  // an earlier version's import
        ".notes.txt.part-0123456789ABCDEF",
    };
    for (const auto& name : leftovers) kestrino::test::write_file(images / name, "half");
    const std::vector<std::string> kept = {".notes.part-x", "notes.part-0123456789abcdef", "notes.txt"};
    for (const auto& name : kept) kestrino::test::write_file(images / name, "not ours");

    auto built = storage_service_new(config_, db_, blocking_, log_, kRoomy);
    ASSERT_TRUE(built) << built.error().report();
    EXPECT_EQ(image_files().size(), kOrphans + leftovers.size() + kept.size()) << "cleaned while the hub was built";
    service_ = std::move(*built);
    start();
    queue(test::image_message({.uuid = test::crash_image_uuid(0)}));
    ASSERT_TRUE(run_until([&] { return row_count() == 1; }));
    stop();

    const auto removed = fmt::format("warning Removed {} image files without a database row\n",
                                     kOrphans + leftovers.size());
    EXPECT_THAT(log_text_.str(), HasSubstr(removed));
    auto expected = kept;
    expected.push_back(test::crash_image_uuid(0) + ".png");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(image_files(), expected);
}

// A holder of the store gate (a database import) keeps images out of the store until it lets go;
// they are saved afterwards.
TEST_F(StorageServiceTest, ImagesArrivingWhileTheStoreIsHeldAreSavedAfterIt) {
    start_with_one_saved();
    auto hold = service_->store_gate()->close();
    hold.wait_for_store();  // the first save has ended
    for (std::uint64_t n = 1; n <= 3; ++n)
        ASSERT_TRUE(service_->storage_queue_image(test::image_message({.uuid = test::crash_image_uuid(n)})));
    io_.restart();
    io_.run_for(200ms);
    EXPECT_EQ(row_count(), 1u);

    hold = {};
    ASSERT_TRUE(run_until([&] { return row_count() == 4; }));
    stop();
    EXPECT_EQ(count_of(log_text_.str(), "warning"), 0);
}

// Overruns the save queue once: while the io_context stands still the saving task reads nothing,
// so 100 pushes overrun the 64 slots and the 36 oldest of them are gone. Returns when the 64 kept
// ones are saved.
void StorageServiceTest::overrun_queue() {
    const auto rows = row_count();
    for (int n = 0; n < 100; ++n)
        ASSERT_TRUE(service_->storage_queue_image(test::image_message({.uuid = test::crash_image_uuid(++sent_)})));
    ASSERT_TRUE(run_until([&] { return row_count() == rows + 64; }));
}

TEST_F(StorageServiceTest, ImagesLostToALaggingSaverAreCountedInAWarning) {
    start_with_one_saved();
    overrun_queue();
    ASSERT_TRUE(run_until([&] { return log_text_.str().find("warning") != std::string::npos; }));
    stop();
    EXPECT_EQ(count_of(log_text_.str(), "warning Dropped 36 images: saving cannot keep up\n"), 1);
    EXPECT_EQ(count_of(log_text_.str(), "warning"), 1);
}

// After a line, later losses wait out the period and share one line, with the count since the
// line before; what is left at the stop is reported then.
TEST_F(StorageServiceTest, LossesWithinAPeriodShareOneLine) {
    start_with_one_saved(1h);
    for (int i = 0; i < 3; ++i) overrun_queue();
    EXPECT_EQ(count_of(log_text_.str(), "warning Dropped 36 images: saving cannot keep up\n"), 1);
    EXPECT_EQ(count_of(log_text_.str(), "warning"), 1);
    stop();
    EXPECT_THAT(log_text_.str(), HasSubstr("warning Dropped 72 images: saving cannot keep up\n"));
    EXPECT_EQ(count_of(log_text_.str(), "warning"), 2);
}

TEST_F(StorageServiceTest, LossesAfterALineAreReportedOnceThePeriodHasPassed) {
    start_with_one_saved(20ms);
    overrun_queue();
    overrun_queue();
    EXPECT_TRUE(run_until([&] { return count_of(log_text_.str(), "warning Dropped 36 images") == 2; }));
    stop();
    EXPECT_EQ(count_of(log_text_.str(), "warning"), 2);
}

// A device that sends more metadata, tags or name than a stored image may hold.
struct Hostile {
    const char* name;
    test::ImageFields fields;
    const char* sizes;  // what the refusal line says about the part over its bound
};

std::vector<std::pair<std::string, std::string>> pairs(std::size_t count, std::size_t value_size = 1) {
    std::vector<std::pair<std::string, std::string>> out;
    for (std::size_t i = 0; i < count; ++i) out.emplace_back(std::to_string(i), std::string(value_size, 'v'));
    return out;
}

const Hostile kHostile[] = {
    {"many_metadata_entries", {.metadata = pairs(100'000)}, "metadata entries 100000 ("},
    {"one_metadata_entry_too_many", {.metadata = pairs(kMaxMetadataEntries + 1)}, "metadata entries 1025 ("},
    {"long_metadata_value", {.metadata = pairs(1, 100'000)}, "metadata entries 1 (100001 bytes)"},
    {"many_tags", {.tags = std::vector<std::string>(10'000, "t")}, "tags 10000 (10000 bytes)"},
    {"one_tag_too_many", {.tags = std::vector<std::string>(kMaxTags + 1, "t")}, "tags 257 (257 bytes)"},
    {"long_tag", {.tags = {std::string(100'000, 't')}}, "tags 1 (100000 bytes)"},
    {"long_name", {.uploader_user_defined_name = std::string(100'000, 'n')}, "longest name 100000 bytes"},
    {"name_one_byte_too_long", {.camera_article_number = std::string(kMaxNameBytes + 1, 'c')},
     "longest name 1025 bytes"},
    {"long_serial_number", {.uploader_serial_number = std::string(100'000, '7')}, "longest name 100000 bytes"},
};

class HostileDevice : public StorageServiceTest, public testing::WithParamInterface<Hostile> {};

TEST_P(HostileDevice, ImageOverTheBudgetIsRefusedAtReceiptWithOneLine) {
    build({});
    start();
    auto fields = GetParam().fields;
    fields.uploader_article_number = "QRT\x1b[2J";  // outside text reaches the line escaped
    queue(test::image_message(fields));
    ASSERT_TRUE(run_until([&] { return log_text_.str().find("warning") != std::string::npos; }));
    queue(test::image_message({.uuid = test::crash_image_uuid(1)}));  // the next image is saved
    ASSERT_TRUE(run_until([&] { return row_count() == 1; }));
    stop();

    const auto text = log_text_.str();
    EXPECT_EQ(count_of(text, "warning Refused image from device QRT\\u{1b}[2J_"), 1) << text.substr(0, 300);
    EXPECT_THAT(text, HasSubstr(GetParam().sizes));
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
    EXPECT_LT(text.size(), 2000u);  // sizes, not the texts themselves
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator{config_->paths.images_dir})
        files.push_back(entry.path().filename().string());
    EXPECT_THAT(files, ElementsAre(test::crash_image_uuid(1) + ".png"));
}

INSTANTIATE_TEST_SUITE_P(StorageService, HostileDevice, testing::ValuesIn(kHostile),
                         [](const auto& info) { return std::string{info.param.name}; });

// A database made at this start holds none of the rows that named the files already there (it
// replaced a missing or broken one): they are kept, and said so.
TEST_F(StorageServiceTest, NewDatabaseKeepsTheImageFilesItDoesNotName) {
    build({});
    ASSERT_EQ(db_->origin(), db::DbOrigin::created);
    const auto orphan = config_->paths.images_dir / (test::crash_image_uuid(7) + ".png");
    kestrino::test::write_file(orphan, "image");
    kestrino::test::write_file(config_->paths.images_dir / ".saving-1.2.ab.tmp", "half");
    start();
    ASSERT_TRUE(run_until([&] { return log_text_.str().find("Kept") != std::string::npos; }));
    stop();
    EXPECT_TRUE(fs::exists(orphan));
    EXPECT_EQ(log_text_.str(), "info Storage service started\n"
                               "warning Removed 1 image files without a database row\n"
                               "warning Kept 1 image files without a database row: the database is new\n"
                               "info Storage service stopped\n");
}

// The storage service with its data folder on a tmpfs of 16 MiB of its own.
class StorageOnSmallVolume : public StorageServiceTest {
protected:
    static constexpr std::uint64_t kVolumeBytes = 16 << 20;

    StorageOnSmallVolume() : StorageServiceTest{kVolumeBytes} {}
    void SetUp() override {
        if (::geteuid() != 0) KESTRINO_BED_UNAVAILABLE("needs root for a mount namespace");
        ASSERT_TRUE(volume_->mounted());
    }

    std::uint64_t available() const {
        struct statvfs st {};
        EXPECT_EQ(::statvfs(dir_.path().c_str(), &st), 0);
        return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
    }

    // An image of 256 KiB.
    static std::vector<std::uint8_t> large_image(std::uint64_t n) {
        return test::image_message({.uuid = test::crash_image_uuid(n), .data = test::crash_image_bytes(n)});
    }
};

// A device sends far more than the volume holds, faster than the status is measured: saving stops
// before the free space falls to the limit, with one warning and no failed write.
TEST_F(StorageOnSmallVolume, SavingStopsBeforeTheVolumeGoesPastItsLimit) {
    build({.storage_concurrency = 4});
    const auto first = storage_status_compute(dir_.path(), StorageCheck::enforce).value();
    ASSERT_FALSE(first.is_above_safety_limit);
    // Measured once at the start only: what stops saving is each save's own measure.
    service_ = std::make_shared<StorageService>(dir_.path(), config_, db_, blocking_, first, log_, 1h);
    start();
    // 16 MiB: as many as the queue holds.
    for (std::uint64_t n = 0; n < 64; ++n) queue(large_image(n));
    ASSERT_TRUE(run_until([&] {
        const auto text = log_text_.str();
        return text.find("warning") != std::string::npos || text.find("error Failed to save") != std::string::npos ||
               row_count() == 64;
    }));
    stop();

    EXPECT_GT(available(), first.min_required_space);
    EXPECT_GT(row_count(), 10u);
    // Once per run of refusals: a save that ends gives back what it reserved beyond its real size,
    // so near the limit a later, smaller need may fit again and start a new run.
    EXPECT_GE(count_of(log_text_.str(), "warning Storage safety limit reached. Disabled image saving\n"), 1);
    // Only pushes before the saving task subscribed failed.
    EXPECT_EQ(count_of(log_text_.str(), "error"), count_of(log_text_.str(), "error Failed to queue image data"))
        << log_text_.str().substr(0, 2000);
}

// The volume is full to the last byte, by whatever filled it: deleting every image still works,
// rows and files.
TEST_F(StorageOnSmallVolume, DeletingAllImagesWorksOnAFullVolume) {
    build({});
    for (std::uint64_t n = 0; n < 8; ++n)
        storage_save_image(config_->paths.images_dir, *db_, large_image(n), *log_).value();
    {
        std::FILE* filler = std::fopen((dir_.path() / "filler").c_str(), "wb");
        ASSERT_NE(filler, nullptr);
        const std::vector<char> chunk(4096, 'f');
        while (std::fwrite(chunk.data(), 1, chunk.size(), filler) == chunk.size() && std::fflush(filler) == 0) {
        }
        std::fclose(filler);
    }
    ASSERT_LT(available(), 4096u);

    const auto deleted = service_->storage_delete_all_images();
    ASSERT_TRUE(deleted) << deleted.error().chain();
    EXPECT_EQ(row_count(), 0u);
    EXPECT_THAT(image_files(), IsEmpty());
    EXPECT_EQ(log_text_.str(), "warning Removing the image files before their rows: the database's volume is full\n");
}

// Killed in the middle of a burst of saves, the saver leaves no row without its complete file and
// no torn file under a final name. At the next start, before anything is saved, whatever has no
// row goes: finished files whose row was never inserted and the saves' temporary files.
TEST(StorageCrash, KillMidBurstThenRestartLeavesEveryFileWithItsRowAndEveryRowWithItsFile) {
    kestrino::test::TempDir dir;
    const auto paths = kestrino::test::app_paths_under(dir.path());
    ASSERT_TRUE(core::app_paths_create_dirs(paths));

    const std::string helper = STORAGE_CRASH_HELPER;
    const std::string data = paths.data_dir.string();
    char* argv[] = {const_cast<char*>(helper.c_str()), const_cast<char*>(data.c_str()), nullptr};
    pid_t child = 0;
    ASSERT_EQ(posix_spawn(&child, helper.c_str(), nullptr, nullptr, argv, environ), 0);

    // Waits for a good number of saved rows, read through a connection of the test's own.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    std::int64_t seen = 0;
    while (seen < 40 && std::chrono::steady_clock::now() < deadline) {
        sqlite3* raw = nullptr;
        if (sqlite3_open_v2(paths.db_file.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_busy_timeout(raw, 1000);
            sqlite3_stmt* stmt = nullptr;
            if (sqlite3_prepare_v2(raw, "SELECT COUNT(*) FROM image_data", -1, &stmt, nullptr) == SQLITE_OK &&
                sqlite3_step(stmt) == SQLITE_ROW)
                seen = sqlite3_column_int64(stmt, 0);
            sqlite3_finalize(stmt);
        }
        sqlite3_close_v2(raw);
    }
    ASSERT_EQ(kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_GE(seen, 40) << "the helper saved too little before the deadline";

    // Files under a final name are never torn, with or without their row.
    const auto images = paths.images_dir;
    for (const auto& entry : fs::directory_iterator{images}) {
        const auto name = entry.path().filename().string();
        if (name.starts_with(kSavingPrefix)) continue;
        const auto expected = test::crash_image_bytes(std::stoull(name.substr(24, 12), nullptr, 16));
        EXPECT_TRUE(kestrino::test::read_file(entry.path()) == std::string(expected.begin(), expected.end())) << name;
    }
    // A kill between a file's rename and its insert does not come with every run: one such file
    // and one temporary file are added by hand.
    const auto orphan = test::crash_image_bytes(1'000'000);
    kestrino::test::write_file(images / (test::crash_image_uuid(1'000'000) + ".png"),
                               std::string(orphan.begin(), orphan.end()));
    kestrino::test::write_file(images / ".saving-1.2.ab.tmp", "half");
    kestrino::test::write_file(images / "notes.txt", "not an image file: kept");
    const auto before = std::distance(fs::directory_iterator{images}, fs::directory_iterator{});

    std::ostringstream log_text;
    auto log = kestrino::test::capturing_logger(log_text, "storage");
    auto config = config::config_service_new({}, paths, log);
    auto database = db::db_new(config, *log).value();
    asio::thread_pool blocking{1};
    auto built = storage_service_new(config, database, blocking, log);
    ASSERT_TRUE(built);
    asio::io_context io;
    util::CancellationToken stop;
    auto running = util::spawn(io.get_executor(), (*built)->run(stop));
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (log_text.str().find("Removed") == std::string::npos && std::chrono::steady_clock::now() < until)
        io.run_for(5ms);
    stop.cancel();
    while (!running.is_finished() && std::chrono::steady_clock::now() < until) io.run_for(5ms);
    ASSERT_TRUE(running.is_finished());

    std::set<std::string> files;
    for (const auto& entry : fs::directory_iterator{images}) files.insert(entry.path().filename().string());
    std::set<std::string> named{"notes.txt"};
    for (const auto& row : db::image_data_select_page(*database, 0, 1'000'000).value().rows) {
        const auto name = boost::uuids::to_string(row.uuid);
        named.insert(name + ".png");
        const auto expected = test::crash_image_bytes(std::stoull(name.substr(24), nullptr, 16));
        EXPECT_TRUE(kestrino::test::read_file(images / (name + ".png")) ==
                    std::string(expected.begin(), expected.end()))
            << "row " << row.id << " names a missing or torn file";
    }
    EXPECT_EQ(files, named);
    const auto removed = before - static_cast<std::ptrdiff_t>(files.size());
    EXPECT_GE(removed, 2);
    EXPECT_EQ(log_text.str(), fmt::format("info Storage service started\n"
                                          "warning Removed {} image files without a database row\n"
                                          "info Storage service stopped\n",
                                          removed));
}

}  // namespace
}  // namespace kestrino::service::storage
