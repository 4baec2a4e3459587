/*
 * Tests the functions that work directly on a DeviceStore, without settings or locks. Devices sit
 * in a vector sorted by id, so a search gives either a record's position or the place to insert
 * it, and the tests can address records by index. The store also holds the host addresses and the
 * registered keys. These drive the marks in each record's cloud part, which are recomputed when a
 * record is upserted and when either list changes.
 */
#include "service/device/device_store.hpp"

#include "service/device/sample_device.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrino::service::device {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using TimePoint = util::LocalDateTime::TimePoint;

// The tests register kHost as an address of this machine. kOtherHub is never registered, so a
// device that reports it must not be marked as connected here.
const Ipv4 kHost{{192, 168, 0, 2}};
const Ipv4 kOtherHub{{10, 0, 0, 9}};

Device plain(const std::string& article, const std::string& serial) {
    return test::sample_device(article, serial);
}

// Builds a cloud part whose marks are both false and whose error is "old error", so a test can
// tell a recomputed value from one left alone. The default hub matches kHost; nullopt means that
// the device reports no hub.
Device with_cloud(const std::string& article, const std::string& serial, std::optional<Ipv4> hub = kHost) {
    auto d = test::sample_device(article, serial);
    d.supports_ai = true;
    d.ai_features = AiFeatures{.kestrino_ip = hub,
                               .is_connected_to_local_kestrino = false,
                               .tesselo_status = {.is_registered = false, .error = "old error"},
                               .last_image_received_by_kestrino = std::nullopt,
                               .last_data_exchanged_with_tesselo = std::nullopt};
    return d;
}

std::vector<std::string> ids(const std::vector<Device>& devices) {
    std::vector<std::string> out;
    for (const auto& d : devices) out.push_back(d.id);
    return out;
}

// Sets only the id, so a test can use ids that are not built from an article and a serial number.
Device named(std::string id) {
    Device d;
    d.id = std::move(id);
    return d;
}

TEST(DeviceStoreFind, ReportsTheRecordOrTheInsertionPoint) {
    const std::vector<Device> none;
    // A slot holds whether the id was found and an index: the record's own when found, otherwise
    // where it would be inserted.
    EXPECT_EQ(device_store_find(none, "A"), (DeviceSlot{false, 0}));
    const std::vector<Device> devices{named("A"), named("AB"), named("B"), named("\xC3\xA9")};
    EXPECT_EQ(device_store_find(devices, "A"), (DeviceSlot{true, 0}));
    // "AA" sorts after "A" and before "AB", so it would go in at index 1.
    EXPECT_EQ(device_store_find(devices, "AA"), (DeviceSlot{false, 1}));
    EXPECT_EQ(device_store_find(devices, "AB"), (DeviceSlot{true, 1}));
    EXPECT_EQ(device_store_find(devices, ""), (DeviceSlot{false, 0}));
    EXPECT_EQ(device_store_find(devices, "Z"), (DeviceSlot{false, 3}));  // bytes above 0x7F sort last
    EXPECT_EQ(device_store_find(devices, "\xC3\xA9"), (DeviceSlot{true, 3}));
    // 0xFF is above the 0xC3 that starts the last id, so the slot is 4, one past the end. An index
    // from a failed search must therefore not be used to read a record.
    EXPECT_EQ(device_store_find(devices, "\xFF"), (DeviceSlot{false, 4}));
}

TEST(DeviceStoreUpsert, KeepsIdOrderWhateverTheArrivalOrder) {
    DeviceStore store;
    for (const auto& [article, serial] : {std::pair{"B", "1"}, {"A", "1"}, {"C", "1"}, {"A", "12"}})
        device_store_upsert(store, plain(article, serial));
    // "A_1" is a prefix of "A_12" and sorts before it, although it was not the first to arrive.
    EXPECT_THAT(ids(store.devices), ElementsAre("A_1", "A_12", "B_1", "C_1"));

    // Key order puts (12, 9) first; id order puts "123_1" first, since "3" sorts before "_".
    DeviceStore trap;
    device_store_upsert(trap, plain("12", "9"));
    device_store_upsert(trap, plain("123", "1"));
    EXPECT_THAT(ids(trap.devices), ElementsAre("123_1", "12_9"));
    EXPECT_TRUE(device_store_find(trap.devices, "12_9").found);
    EXPECT_TRUE(device_store_get(trap, "123_1").has_value());
}

TEST(DeviceStoreUpsert, ReplacesTheWholeRecordAndRecomputesItsMarks) {
    DeviceStore store;
    // Both lists are filled before any device exists, so the marks checked below can only come
    // from upsert, which also clears "old error" for a registered key.
    device_store_set_host_addresses(store, {kHost});
    device_store_set_registered(store, {{"A", "1"}});
    device_store_upsert(store, with_cloud("A", "1"));
    ASSERT_TRUE(store.devices[0].ai_features->is_connected_to_local_kestrino);
    ASSERT_TRUE(store.devices[0].ai_features->tesselo_status.is_registered);
    EXPECT_EQ(store.devices[0].ai_features->tesselo_status.error, "");

    // The new record reports another hub and carries marks of its own; they are recomputed.
    auto next = with_cloud("A", "1", kOtherHub);
    next.name = "renamed";
    next.ai_features->is_connected_to_local_kestrino = true;
    next.ai_features->tesselo_status.is_registered = false;
    // With no key registered, upsert leaves the incoming error text alone, so "old error" survives
    // this time.
    device_store_set_registered(store, {});
    device_store_upsert(store, std::move(next));
    ASSERT_EQ(store.devices.size(), 1u);
    const auto& stored = store.devices[0];
    EXPECT_EQ(stored.name, "renamed");
    EXPECT_FALSE(stored.ai_features->is_connected_to_local_kestrino);
    EXPECT_FALSE(stored.ai_features->tesselo_status.is_registered);
    EXPECT_EQ(stored.ai_features->tesselo_status.error, "old error");
}

TEST(DeviceStoreUpsert, KeysThatGiveTheSameIdShareOneRecord) {
    DeviceStore store;
    // "1_2" with "3" and "1" with "2_3" both join to "1_2_3". The later record replaces the
    // earlier one, so the article number left is "1".
    device_store_upsert(store, plain("1_2", "3"));
    device_store_upsert(store, plain("1", "2_3"));
    ASSERT_THAT(ids(store.devices), ElementsAre("1_2_3"));
    EXPECT_EQ(store.devices[0].article_number, "1");
}

TEST(DeviceStoreUpdate, UnknownIdChangesNothing) {
    DeviceStore store;
    device_store_upsert(store, plain("A", "1"));
    // "A_2" would be inserted at index 1, one past the only record, so update, get and remove must
    // each check that the id was found before touching the vector.
    const auto before = store.devices;
    bool ran = false;
    EXPECT_FALSE(device_store_update(store, "A_2", [&](Device&) { ran = true; }));
    EXPECT_FALSE(ran);
    EXPECT_EQ(store.devices, before);
    EXPECT_FALSE(device_store_get(store, "A_2").has_value());
    EXPECT_FALSE(device_store_remove(store, "A_2").has_value());
    EXPECT_EQ(store.devices, before);
}

TEST(DeviceStoreUpdate, RecomputesTheLocalHubMarkOnlyWhenTheCloudPartChanged) {
    DeviceStore store;
    device_store_set_host_addresses(store, {kHost});
    // The reported hub is not among the host addresses, so the mark starts out false.
    device_store_upsert(store, with_cloud("A", "1", kOtherHub));
    ASSERT_FALSE(store.devices[0].ai_features->is_connected_to_local_kestrino);

    // The device now reports this hub: the step changed the cloud part, so the mark follows.
    EXPECT_TRUE(device_store_update(store, "A_1", [](Device& d) { d.ai_features->kestrino_ip = kHost; }));
    EXPECT_TRUE(store.devices[0].ai_features->is_connected_to_local_kestrino);

    // A step that leaves the cloud part alone leaves the mark as it stands, even a stale one.
    store.devices[0].ai_features->is_connected_to_local_kestrino = false;
    EXPECT_TRUE(device_store_update(store, "A_1", [](Device& d) { d.is_accessible = false; }));
    EXPECT_FALSE(store.devices[0].is_accessible);
    // The hub is still kHost, so a recomputation would have turned the mark true again. That it
    // stays false shows that none ran.
    EXPECT_FALSE(store.devices[0].ai_features->is_connected_to_local_kestrino);

    // A record without a cloud part gets none from the registry.
    device_store_upsert(store, plain("B", "1"));
    EXPECT_TRUE(device_store_update(store, "B_1", [](Device& d) { d.is_missing = true; }));
    EXPECT_FALSE(store.devices[1].ai_features.has_value());
    EXPECT_TRUE(store.devices[1].is_missing);
}

TEST(DeviceStoreTesseloStatus, StoresIntoTheFirstRecordWithTheKeyOnly) {
    DeviceStore store;
    // Ids that do not follow the id rule, so that two records share one key.
    auto first = plain("K", "1");
    first.id = "a";
    auto second = with_cloud("K", "1");
    second.id = "b";
    // Upsert files a record under the id it carries and does not derive one from the key, which is
    // what lets two records with the same key coexist here.
    device_store_upsert(store, first);
    device_store_upsert(store, second);
    device_store_set_tesselo_status(store, DeviceKey{"K", "1"}, {.is_registered = true, .error = ""});
    // The search stops at record "a", the first with this key. It has no cloud part, so the status
    // is dropped and not passed on to "b".
    EXPECT_FALSE(store.devices[0].ai_features.has_value());
    EXPECT_EQ(store.devices[1].ai_features->tesselo_status.error, "old error");

    DeviceStore single;
    device_store_upsert(single, with_cloud("K", "1"));
    device_store_set_tesselo_status(single, DeviceKey{"K", "1"}, {.is_registered = true, .error = "refused"});
    EXPECT_EQ(single.devices[0].ai_features->tesselo_status, (DeviceTesseloStatus{true, "refused"}));
    // Serial "10" must not match the record with serial "1"; an unknown key changes nothing.
    device_store_set_tesselo_status(single, DeviceKey{"K", "10"}, {.is_registered = false, .error = "x"});
    EXPECT_EQ(single.devices[0].ai_features->tesselo_status, (DeviceTesseloStatus{true, "refused"}));
}

TEST(DeviceStoreStale, CountsWholeSilentSecondsAboveThree) {
    const TimePoint now = test::sample_instant();
    DeviceStore store;
    // Silence is cut to whole seconds and must exceed three: 3.9 s counts as 3 and is not stale,
    // while 4 s is. A time in the future gives a negative silence and is not stale either.
    const std::pair<const char*, util::LocalDateTime::TimePoint> seen[] = {
        {"a_3.9s", now - 3900ms}, {"b_4s", now - 4s}, {"c_future", now + 10s}, {"d_1h", now - 1h}, {"e_now", now}};
    for (const auto& [id, at] : seen) {
        auto d = named(id);
        d.last_seen = util::LocalDateTime{at, 2h};  // the offset plays no part
        device_store_upsert(store, std::move(d));
    }
    int reads = 0;
    const auto stale = device_store_stale_devices(store, [&] {
        ++reads;
        return now;
    });
    EXPECT_THAT(ids(stale), ElementsAre("b_4s", "d_1h"));
    // The clock is read once for each of the five records, so a clock that moves on can give later
    // records a later "now".
    EXPECT_EQ(reads, 5);
    EXPECT_TRUE(device_store_stale_devices(DeviceStore{}, [] { return TimePoint{}; }).empty());
}

TEST(DeviceStoreHostAddresses, SortInOctetOrderAndDriveTheLocalHubMark) {
    DeviceStore store;
    device_store_upsert(store, with_cloud("A", "1", Ipv4{{9, 0, 0, 1}}));
    device_store_upsert(store, with_cloud("B", "1", std::nullopt));
    device_store_upsert(store, plain("C", "1"));

    // 9.x sorts before 10.x in octet order although "10" sorts first as text.
    device_store_set_host_addresses(store, {Ipv4{{10, 0, 0, 2}}, Ipv4{{9, 0, 0, 1}}, Ipv4{{9, 0, 0, 1}}});
    // The address given twice is kept twice; the list is sorted but not made unique.
    EXPECT_THAT(store.host_addresses, ElementsAre(Ipv4{{9, 0, 0, 1}}, Ipv4{{9, 0, 0, 1}}, Ipv4{{10, 0, 0, 2}}));
    EXPECT_TRUE(store.devices[0].ai_features->is_connected_to_local_kestrino);
    // A device that reports no hub matches no address, and C_1 is not given a cloud part just to
    // hold the mark.
    EXPECT_FALSE(store.devices[1].ai_features->is_connected_to_local_kestrino);
    EXPECT_FALSE(store.devices[2].ai_features.has_value());

    // An empty list is applied too: marks set by the earlier addresses are taken back.
    device_store_set_host_addresses(store, {});
    EXPECT_FALSE(store.devices[0].ai_features->is_connected_to_local_kestrino);
}

TEST(DeviceStoreRegistration, MarksRegisteredKeysAndClearsTheirErrors) {
    DeviceStore store;
    device_store_upsert(store, with_cloud("A", "1"));
    device_store_upsert(store, with_cloud("A", "2"));
    device_store_upsert(store, plain("A", "3"));

    // Unsorted, with a duplicate: kept, in key order.
    device_store_set_registered(store, {{"Z", "1"}, {"A", "1"}, {"A", "3"}, {"A", "1"}});
    EXPECT_THAT(store.registered_keys, ElementsAre(OwnedDeviceKey{"A", "1"}, OwnedDeviceKey{"A", "1"},
                                                   OwnedDeviceKey{"A", "3"}, OwnedDeviceKey{"Z", "1"}));
    EXPECT_EQ(store.devices[0].ai_features->tesselo_status, (DeviceTesseloStatus{true, ""}));
    // A_2 is not in the list, so its error stays. A_3 is in it but has no cloud part, so there is
    // nowhere to put the mark.
    EXPECT_EQ(store.devices[1].ai_features->tesselo_status, (DeviceTesseloStatus{false, "old error"}));
    EXPECT_FALSE(store.devices[2].ai_features.has_value());

    // Gives the unregistered device a fresh error, to show that clearing wipes the errors of all
    // cloud parts. Setting a new key list, by contrast, clears only those of registered devices.
    device_store_set_tesselo_status(store, DeviceKey{"A", "2"}, {.is_registered = false, .error = "again"});
    device_store_clear_registrations(store);
    EXPECT_TRUE(store.registered_keys.empty());
    EXPECT_EQ(store.devices[0].ai_features->tesselo_status, (DeviceTesseloStatus{false, ""}));
    EXPECT_EQ(store.devices[1].ai_features->tesselo_status, (DeviceTesseloStatus{false, ""}));
}

TEST(DeviceStoreRemove, HandsTheRecordOverAndKeepsTheOrder) {
    DeviceStore store;
    for (const char* article : {"A", "B", "C"}) device_store_upsert(store, plain(article, "1"));
    // The record is taken from the middle, so the one after it has to move up without disturbing
    // the order.
    const auto removed = device_store_remove(store, "B_1");
    ASSERT_TRUE(removed.has_value());
    EXPECT_EQ(removed->article_number, "B");
    EXPECT_THAT(ids(store.devices), ElementsAre("A_1", "C_1"));
}

TEST(DeviceApplyFavorite, FollowsTheFavouriteSet) {
    auto d = plain("A", "1");
    d.is_favorite = true;
    // Serial "10" merely begins with "1", so it must not count as a match. The function also
    // removes a mark that is already set.
    device_apply_favorite(d, {{"A", "10"}, {"B", "1"}});
    EXPECT_FALSE(d.is_favorite);
    device_apply_favorite(d, {{"A", "1"}});
    EXPECT_TRUE(d.is_favorite);
}

}  // namespace
}  // namespace kestrino::service::device
