/*
 * Tests the service that gathers settings, devices, upload counters and other states into one
 * snapshot and broadcasts it to subscribers. Some tests ask for a snapshot directly through a
 * Runtime, and join the blocking pool before that runtime is destroyed. Others run the service's
 * loop on an io_context, stop it with a cancellation token and check the log. The fixture
 * subscribes in its constructor, so its receiver is in place before the loop starts.
 */
#include "service/status/status_service.hpp"

#include "service/backup/backup_service.hpp"
#include "service/config/config_service.hpp"
#include "service/device/device_registry.hpp"
#include "service/device/sample_device.hpp"
#include "service/db/upload_device.hpp"
#include "support/capturing_logger.hpp"
#include "support/json_keys.hpp"
#include "support/service_set.hpp"
#include "support/temp_dir.hpp"
#include "util/gcc12_bogus_warning.hpp"
#include "util/runtime.hpp"
#include "util/task.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>

#include <memory>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

namespace kestrino::service::status {
namespace {

namespace asio = boost::asio;
using testing::ElementsAre;
using testing::HasSubstr;

// A status service over the real settings and registry, with the other sources as they start.
class StatusServiceTest : public testing::Test {
protected:
    // The options' temporary is destroyed at the constructor's end, where GCC 12 reports it.
    KESTRINO_GCC12_BOGUS_WARNING_BEGIN("-Wmaybe-uninitialized")
    StatusServiceTest() {
        // The set itself is local to the constructor; the shared pointers copied from it below are
        // what the tests use.
        auto services = test::make_service_set(
            blocking_, {.root = dir_.path(),
                        .log = log_,
                        .db_log = std::make_shared<spdlog::logger>("db"),  // its migration line is not ours
                        .all_folders = true,
                        .storage_status = storage_status_});
        config_ = services.app.config;
        registry_ = services.app.device;
        db_ = services.app.db;
        service_ = services.app.status;
        // Subscribing has to come before run, so that the first published snapshot reaches this
        // receiver.
        receiver_.emplace(service_->subscribe());
    }
    KESTRINO_GCC12_BOGUS_WARNING_END

    std::vector<std::string> keys_of(const StatusSnapshot& snapshot) const {
        // Goes through the written text and an ordered parse, so the keys come back in the order
        // in which they were written.
        std::string text;
        app_status_to_json(app_status_from_snapshot(snapshot), text);
        return test::keys_of(nlohmann::ordered_json::parse(text));
    }

    // Declared first and so destroyed last, after the service pointers below that were set up with
    // it. Its single thread runs the jobs one at a time.
    boost::asio::thread_pool blocking_{1};
    test::TempDir dir_;
    // Has to be declared before the logger, which writes into it.
    std::ostringstream log_text_;
    // The "%v" pattern leaves only the message, with no time or level, so tests can compare the
    // whole log text.
    std::shared_ptr<spdlog::logger> log_ = test::capturing_logger(log_text_, "kestrino::service::status", "%v");
    // Member initializers run before the constructor's body, so this is ready when the service set
    // is made from it.
    const storage::StorageServiceStatus storage_status_{.total_space = 4'000, .min_required_space = 400,
                                                        .occupied_space = 1'000, .is_above_safety_limit = false};
    std::shared_ptr<config::ConfigService> config_;
    std::shared_ptr<device::DeviceRegistry> registry_;
    std::shared_ptr<db::Database> db_;
    std::shared_ptr<StatusService> service_;
    // Optional because a receiver can be had only from the service, which does not exist until the
    // constructor's body has made it.
    std::optional<util::BroadcastReceiver<SharedSnapshot>> receiver_;
};

TEST_F(StatusServiceTest, SnapshotGathersEveryPartFromItsSource) {
    config_->config_set_theme(config::Theme::Dark);
    // Added before A1_9 on purpose: the snapshot must list A1_9 first, whatever the order of
    // insertion.
    registry_->upsert(device::test::sample_device("B2", "1"));
    auto with_ai = device::test::sample_device("A1", "9");
    with_ai.ai_features = device::test::sample_ai_features();
    registry_->upsert(with_ai);

    db::upload_device_touch_exchange(*db_, "A1", "9").value();
    // The time is chosen inside the touch call, so the test reads it back from the database and
    // does not predict it.
    const auto exchanged = db::upload_device_get(*db_, "A1", "9").value()->last_data_exchanged_with_tesselo;
    ASSERT_TRUE(exchanged);

    util::Runtime runtime{1, 1};
    const auto snapshot = runtime.block_on(service_->status_snapshot());
    blocking_.join();  // its job reported to the runtime's executor: the pool ends before the runtime
    EXPECT_EQ(snapshot.theme, config::Theme::Dark);
    // No language was set in this test, so this is the default.
    EXPECT_EQ(snapshot.language, "en");
    EXPECT_THAT(snapshot.languages, ElementsAre("de", "en", "es", "fr", "it", "tr", "zh"));
    EXPECT_EQ(snapshot.version, "1.2.0");
    ASSERT_EQ(snapshot.devices.size(), 2u);
    EXPECT_EQ(snapshot.devices[0]->id, "A1_9");  // in id order
    // The device's times come from the upload counters.
    ASSERT_TRUE(snapshot.devices[0]->ai_features);
    EXPECT_EQ(snapshot.devices[0]->ai_features->last_data_exchanged_with_tesselo, exchanged);
    // Only an exchange was recorded, so the time of the last image stays unset.
    EXPECT_EQ(snapshot.devices[0]->ai_features->last_image_received_by_kestrino, std::nullopt);
    EXPECT_EQ(snapshot.storage, storage_status_);
    EXPECT_EQ(snapshot.backup, backup::BackupServiceStatus{});
    EXPECT_EQ(snapshot.tesselo.delete_data_after_upload, true);  // from the settings' cloud section
}

TEST_F(StatusServiceTest, ADeviceThatDidNotChangeKeepsItsRecordInTheNextSnapshot) {
    registry_->upsert(device::test::sample_device("A1", "1"));
    registry_->upsert(device::test::sample_device("A1", "2"));
    util::Runtime runtime{1, 1};
    const auto first = runtime.block_on(service_->status_snapshot());
    // Has the same id, A1_2, so the upsert replaces that device and leaves A1_1 alone.
    auto renamed = device::test::sample_device("A1", "2");
    renamed.name = "renamed";
    registry_->upsert(renamed);
    const auto second = runtime.block_on(service_->status_snapshot());
    blocking_.join();  // its jobs reported to the runtime's executor: the pool ends before the runtime

    ASSERT_EQ(second.devices.size(), 2u);
    // Compares the shared pointers, not the devices they point to, so an equal copy would fail
    // here.
    EXPECT_EQ(second.devices[0], first.devices[0]);  // the same record, not a copy
    EXPECT_NE(second.devices[1], first.devices[1]);
    EXPECT_EQ(second.devices[1]->name, "renamed");
    EXPECT_EQ(first.devices[1]->name, device::test::sample_device("A1", "2").name);  // its snapshot unchanged
}

TEST_F(StatusServiceTest, EverySnapshotHasTheUploadCountersAsTheyAreThen) {
    auto with_ai = device::test::sample_device("A1", "9");
    with_ai.ai_features = device::test::sample_ai_features();
    // With the device's own time cleared, a time that shows up in a snapshot can only have come
    // from the upload counters.
    with_ai.ai_features->last_data_exchanged_with_tesselo = std::nullopt;
    registry_->upsert(with_ai);
    util::Runtime runtime{1, 1};
    // Takes a new snapshot on each call, so every use below sees what the service reads at that
    // moment.
    auto exchanged_in_snapshot = [&] {
        const auto snapshot = runtime.block_on(service_->status_snapshot());
        return snapshot.devices.at(0)->ai_features->last_data_exchanged_with_tesselo;
    };
    auto exchanged_in_database = [&] { return db::upload_device_get(*db_, "A1", "9").value()->last_data_exchanged_with_tesselo; };

    EXPECT_EQ(exchanged_in_snapshot(), std::nullopt);
    db::upload_device_touch_exchange(*db_, "A1", "9").value();
    const auto first = exchanged_in_database();
    ASSERT_TRUE(first);
    EXPECT_EQ(exchanged_in_snapshot(), first);
    EXPECT_EQ(exchanged_in_snapshot(), first);  // nothing changed in between
    // Whatever job writes (an import replaces the whole table), the next snapshot has it.
    db_->with_connection([](db::Connection& conn) {
        // Plain SQL goes around the upload_device functions, so the test would fail if the service
        // noticed only changes made through them.
        conn.exec("UPDATE upload_device SET last_data_exchanged_with_tesselo = '2031-01-02 03:04:05'");
    });
    const auto second = exchanged_in_database();
    // Makes sure that the update took effect; otherwise the comparison below could pass with the
    // old time.
    ASSERT_NE(second, first);
    EXPECT_EQ(exchanged_in_snapshot(), second);
    blocking_.join();  // its jobs reported to the runtime's executor: the pool ends before the runtime
}

// The service and the receiver take turns on one io_context, run by the test's own thread.
TEST_F(StatusServiceTest, PublishesSnapshotsWithAllTwelvePartsUntilCancelled) {
    asio::io_context io;
    util::CancellationToken stop;
    auto task = util::spawn(io.get_executor(), service_->run(stop));

    SharedSnapshot received;
    // The coroutine takes what it needs as parameters, not as captures. The two references stay
    // valid because they name a fixture member and a local that outlive io.run().
    auto receive = [](util::BroadcastReceiver<SharedSnapshot>& from, SharedSnapshot& into,
                      util::CancellationToken token) -> asio::awaitable<void> {
        auto result = co_await from.recv();
        // If the result holds something other than a snapshot, the target stays empty and the
        // assertion after the run fails.
        if (auto* snapshot = std::get_if<SharedSnapshot>(&result)) into = std::move(*snapshot);
        // Cancels whatever was received. This is what ends the service's loop, and without it
        // io.run() would have no reason to return.
        token.cancel();
    };
    util::spawn(io.get_executor(), receive(*receiver_, received, stop));
    // Returns once neither coroutine has work left, so the results can be read below without
    // further waiting.
    io.run();

    EXPECT_TRUE(task.is_finished());
    ASSERT_TRUE(received);
    EXPECT_THAT(keys_of(*received),
                ElementsAre("theme", "language", "languages", "version", "autoScanner", "nics", "devices", "storage",
                            "backup", "tesselo", "notifications", "protocolState"));
    EXPECT_EQ(received->version, "1.2.0");
    EXPECT_EQ(log_text_.str(), "Status service started\nStatus service stopped\n");
}

TEST_F(StatusServiceTest, StopsAtOnceWhenCancelledBeforeTheFirstSnapshot) {
    asio::io_context io;
    util::CancellationToken stop;
    // Cancelled before the service is spawned, so run sees a cancelled token from its first step.
    stop.cancel();
    auto task = util::spawn(io.get_executor(), service_->run(stop));
    io.run();
    EXPECT_TRUE(task.is_finished());
    EXPECT_FALSE(receiver_->try_recv());  // nothing was published
    // Even a run that publishes nothing logs both its start and its stop.
    EXPECT_EQ(log_text_.str(), "Status service started\nStatus service stopped\n");
}

}  // namespace
}  // namespace kestrino::service::status
