/*
 * Exercises the device registry together with a real settings service. Records enter through
 * upsert, are changed by the setters and are read back through get or list, which gives them in id
 * order. Favourites are kept in the settings, and the registry derives each record's mark from
 * there, so the tests look at both sides and at the save signal. The remaining tests cover silent
 * devices, cloud state, pings and the locked hand-over to the gateway store.
 */
#include "service/device/device_registry.hpp"

#include "service/config/app_config.hpp"
#include "service/config/config_service.hpp"
#include "service/device/sample_device.hpp"
#include "util/notify.hpp"

#include "util/async_helpers.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <spdlog/logger.h>
#include <spdlog/sinks/null_sink.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kestrino::service::device {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::ElementsAre;

std::vector<std::string> ids(const std::vector<Device>& devices) {
    std::vector<std::string> out;
    for (const auto& d : devices) out.push_back(d.id);
    return out;
}

util::LocalDateTime seconds_ago(std::chrono::seconds age) {
    // The tick of system_clock differs between platforms, so the time is brought to nanoseconds
    // before the age is taken off.
    const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    return util::LocalDateTime::local(now - age);
}

// A registry over a real settings service whose file writes go nowhere.
class DeviceRegistryTest : public testing::Test {
protected:
    std::shared_ptr<config::ConfigService> settings_ = std::make_shared<config::ConfigService>(
        core::CliArgs{}, core::AppPaths{}, config::app_config_default(),
        std::make_shared<spdlog::logger>("settings", std::make_shared<spdlog::sinks::null_sink_mt>()),
        [](const std::filesystem::path&, std::string_view) -> util::Result<void> { return {}; });
    // Members are initialised in declaration order, so this must stay below settings_, which it
    // takes as its argument.
    std::shared_ptr<DeviceRegistry> registry_ = std::make_shared<DeviceRegistry>(settings_);

    // Whether a save was signalled since the last look; takes the signal.
    bool save_requested() {
        asio::io_context io;
        bool woke = false;
        // The signal was raised before this wait begins, so the check relies on the notifier
        // keeping it until someone waits. With no signal pending, the coroutine stays suspended
        // and woke remains false.
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                co_await settings_->save_notify().notified();
                woke = true;
            },
            asio::detached);
        util::test::run_until_idle(io);
        return woke;
    }
};

TEST_F(DeviceRegistryTest, FavouritesLiveInTheSettings) {
    registry_->upsert(test::sample_device("A", "1"));
    registry_->upsert(test::sample_device("B", "1"));
    // The sample comes marked; the settings hold no favourites yet, so the mark is cleared.
    EXPECT_FALSE(registry_->get("A_1")->is_favorite);
    // Upserting asks for no save. This also proves that no signal is pending, so the next one can
    // only come from set_favorite.
    ASSERT_FALSE(save_requested());

    EXPECT_TRUE(registry_->set_favorite("A_1", true));
    EXPECT_TRUE(save_requested());
    EXPECT_TRUE(registry_->get("A_1")->is_favorite);
    // The settings hold the favourite as a key, article and serial number, and not as the joined
    // id.
    EXPECT_THAT(settings_->config_snapshot().device.favorite, ElementsAre(OwnedDeviceKey{"A", "1"}));

    // A later discovery reply arrives unmarked; the settings decide.
    auto again = test::sample_device("A", "1");
    again.is_favorite = false;
    registry_->upsert(std::move(again));
    EXPECT_TRUE(registry_->get("A_1")->is_favorite);

    EXPECT_TRUE(registry_->set_favorite("A_1", false));
    EXPECT_TRUE(settings_->config_snapshot().device.favorite.empty());
    EXPECT_FALSE(registry_->get("A_1")->is_favorite);
    // Takes the signal left by clearing the favourite; otherwise the check after the unknown id
    // would see it.
    ASSERT_TRUE(save_requested());

    // An unknown id touches neither the records nor the settings.
    EXPECT_FALSE(registry_->set_favorite("A_2", true));
    EXPECT_FALSE(save_requested());
    EXPECT_TRUE(settings_->config_snapshot().device.favorite.empty());
}

TEST_F(DeviceRegistryTest, AFavouriteFromTheSettingsMarksANewDevice) {
    // The favourite is in the settings before the registry knows the device, so only upsert can
    // bring the mark into the record.
    settings_->config_set_favorite(test::sample_device("12", "9"), true);
    auto incoming = test::sample_device("12", "9");
    incoming.is_favorite = false;
    registry_->upsert(std::move(incoming));
    registry_->upsert(test::sample_device("123", "1"));
    const auto devices = registry_->list();
    // Id order, not key order: "123_1" before "12_9".
    ASSERT_THAT(ids(devices), ElementsAre("123_1", "12_9"));
    EXPECT_FALSE(devices[0].is_favorite);
    EXPECT_TRUE(devices[1].is_favorite);
}

TEST_F(DeviceRegistryTest, StaleDevicesAreThoseLongSilent) {
    auto fresh = test::sample_device("A", "1");
    // The ages lie far on either side of the limit of three whole seconds, because the registry
    // reads the real clock here and a slow run must not change the result.
    fresh.last_seen = seconds_ago(1s);
    auto silent = test::sample_device("B", "1");
    silent.last_seen = seconds_ago(60s);
    registry_->upsert(std::move(silent));
    registry_->upsert(std::move(fresh));
    EXPECT_THAT(ids(registry_->stale_devices()), ElementsAre("B_1"));
    EXPECT_EQ(registry_->list().size(), 2u);  // the registry only reports; discovery decides
}

TEST_F(DeviceRegistryTest, ActivityTimesGoOnlyIntoACloudPart) {
    auto cloud = test::sample_device("A", "1");
    cloud.ai_features = test::sample_ai_features();
    // Starts without an image time, so the value seen later can only come from set_activity.
    cloud.ai_features->last_image_received_by_kestrino.reset();
    registry_->upsert(std::move(cloud));
    registry_->upsert(test::sample_device("B", "1"));
    const auto plain_before = registry_->get("B_1");

    const util::LocalDateTime at{test::sample_instant() + 5s, 1h};
    EXPECT_TRUE(registry_->set_activity("A_1", at, std::nullopt));
    // The result tells whether the id is known, not whether anything was stored: B_1 has no cloud
    // part, so the call returns true and leaves the record as it was.
    EXPECT_TRUE(registry_->set_activity("B_1", at, at));
    EXPECT_FALSE(registry_->set_activity("C_1", at, at));

    const auto a = registry_->get("A_1");
    EXPECT_EQ(a->ai_features->last_image_received_by_kestrino, at);
    EXPECT_FALSE(a->ai_features->last_data_exchanged_with_tesselo.has_value());
    EXPECT_EQ(registry_->get("B_1"), plain_before);
}

TEST_F(DeviceRegistryTest, CloudStateFlowsIntoTheRecords) {
    auto cloud = test::sample_device("A", "1");
    // The hub address equals one of the host addresses given below while the mark says false, so
    // setting those addresses must turn it true.
    cloud.ai_features = AiFeatures{.kestrino_ip = Ipv4{{192, 168, 0, 2}},
                                   .is_connected_to_local_kestrino = false,
                                   .tesselo_status = {.is_registered = false, .error = "refused"},
                                   .last_image_received_by_kestrino = std::nullopt,
                                   .last_data_exchanged_with_tesselo = std::nullopt};
    registry_->upsert(std::move(cloud));

    registry_->set_host_addresses({Ipv4{{192, 168, 0, 2}}, Ipv4{{10, 0, 0, 1}}});
    EXPECT_TRUE(registry_->get("A_1")->ai_features->is_connected_to_local_kestrino);

    // The keys are given out of order and come back sorted. Registration also clears the earlier
    // "refused" error.
    registry_->set_registered({{"B", "1"}, {"A", "1"}});
    EXPECT_THAT(registry_->registered_keys(), ElementsAre(OwnedDeviceKey{"A", "1"}, OwnedDeviceKey{"B", "1"}));
    EXPECT_EQ(registry_->get("A_1")->ai_features->tesselo_status, (DeviceTesseloStatus{true, ""}));

    // A single status replaces both the flag and the error that the registration had set.
    registry_->set_tesselo_status(DeviceKey{"A", "1"}, {.is_registered = false, .error = "Unauthorized"});
    EXPECT_EQ(registry_->get("A_1")->ai_features->tesselo_status, (DeviceTesseloStatus{false, "Unauthorized"}));

    registry_->clear_registrations();
    EXPECT_TRUE(registry_->registered_keys().empty());
    // Clearing the registrations wipes the error text as well, so "Unauthorized" does not outlive
    // them.
    EXPECT_EQ(registry_->get("A_1")->ai_features->tesselo_status, (DeviceTesseloStatus{false, ""}));
}

TEST_F(DeviceRegistryTest, PingResultIsStoredUnlessTheDeviceLeft) {
    registry_->upsert(test::sample_device("A", "1"));
    std::vector<std::string> pinged;
    const auto ping = [&](bool answer) {
        // The inner lambda takes answer by value because the parameter is gone once ping returns;
        // pinged lives as long as the test and is shared by reference.
        return [&pinged, answer](const std::string& ip) {
            pinged.push_back(ip);
            return answer;
        };
    };
    ping_device_blocking("A_1", registry_, Ipv4{{10, 0, 0, 5}}, ping(false));
    EXPECT_FALSE(registry_->get("A_1")->is_accessible);
    // Following a false answer with a true one shows that the stored flag is overwritten and not
    // merely left as the sample had it.
    ping_device_blocking("A_1", registry_, Ipv4{{10, 0, 0, 5}}, ping(true));
    EXPECT_TRUE(registry_->get("A_1")->is_accessible);
    EXPECT_THAT(pinged, ElementsAre("10.0.0.5", "10.0.0.5"));

    ASSERT_TRUE(registry_->remove("A_1").has_value());
    // The device is already gone when the answer comes in. The result is dropped, and no new
    // record is made for it.
    ping_device_blocking("A_1", registry_, Ipv4{{10, 0, 0, 5}}, ping(true));
    EXPECT_FALSE(registry_->get("A_1").has_value());
    EXPECT_FALSE(registry_->mark_accessible("A_1"));
}

// Records the order in which the gateway store's mutex is taken and released.
class RecordingMutex {
public:
    explicit RecordingMutex(std::vector<std::string>& events) : events_{events} {}
    void lock() {
        mutex_.lock();
        events_.push_back("store locked");
    }
    void unlock() {
        events_.push_back("store unlocked");
        mutex_.unlock();
    }

private:
    std::mutex mutex_;
    std::vector<std::string>& events_;
};

TEST_F(DeviceRegistryTest, GatewaySyncReadsTheSortedListUnderBothLocks) {
    registry_->upsert(test::sample_device("12", "9"));
    registry_->upsert(test::sample_device("123", "1"));
    std::vector<std::string> events;
    RecordingMutex store_mutex{events};
    // The callback's return value is handed back by sync_gateway. Its own event must fall between
    // the two mutex events, which shows that the store stays locked for the whole call.
    const auto result = registry_->sync_gateway(store_mutex, [&](const std::vector<Device>& devices) {
        events.push_back("sync");
        return ids(devices);
    });
    EXPECT_THAT(result, ElementsAre("123_1", "12_9"));
    EXPECT_THAT(events, ElementsAre("store locked", "sync", "store unlocked"));
}

}  // namespace
}  // namespace kestrino::service::device
