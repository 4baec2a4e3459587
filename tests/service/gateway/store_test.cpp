/*
 * Exercises a store that keeps gateways by id, each paired with the endpoint it is connected to,
 * if it has one. The tests add and remove ids, hand registry listings to sync and compare the
 * connects and disconnects it returns. The store carries state from one sync to the next, so the
 * order of calls inside a test matters. The listings given to sync are in ascending id order
 * throughout.
 */
#include "service/gateway/store.hpp"

#include "service/device/device_key.hpp"
#include "service/device/device_store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrino::service::gateway {
namespace {

using ::testing::ElementsAre;
using device::Device;
using device::Ipv4;
using Addresses = std::vector<Ipv4>;

Ipv4 ip(unsigned last) { return Ipv4{{10, 20, 0, static_cast<unsigned char>(last)}}; }

Device device_at(std::string id, Ipv4 address) {
    Device d;
    d.id = std::move(id);
    d.ip = address;
    return d;
}

// A device whose cloud part names a hub; `local` tells whether that hub is this one.
Device claimed_device(std::string id, Ipv4 address, bool local) {
    auto d = device_at(std::move(id), address);
    d.ai_features = device::AiFeatures{};
    // Lies outside the 10.20.0.x range that ip() makes, so the hub's address cannot be mistaken
    // for a device's.
    d.ai_features->kestrino_ip = Ipv4{{198, 51, 100, 7}};
    d.ai_features->is_connected_to_local_kestrino = local;
    return d;
}

Addresses connects(const EndpointChanges& c) { return {c.connect.begin(), c.connect.end()}; }
Addresses disconnects(const EndpointChanges& c) { return {c.disconnect.begin(), c.disconnect.end()}; }

// Keeps the store's own order, so comparing the result checks the sorting as well as the content.
std::vector<std::string> ids(const GatewayStore& store) {
    std::vector<std::string> out;
    for (const auto& entry : store.entries()) out.push_back(entry.id);
    return out;
}

// A repeated add leaves a single entry, and removing an id that is not there changes nothing.
TEST(GatewayStore, AddAndRemoveKeepOneSortedEntryPerId) {
    GatewayStore store;
    store.add("12_9");
    store.add("123_1");
    store.add("12_9");
    store.add("A1_7");
    store.remove("absent");
    // '3' sorts before '_': byte order, not key order.
    EXPECT_EQ(ids(store), (std::vector<std::string>{"123_1", "12_9", "A1_7"}));
    store.remove("12_9");
    EXPECT_EQ(ids(store), (std::vector<std::string>{"123_1", "A1_7"}));
    // "12_9" never had an endpoint, so its removal leaves nothing to disconnect.
    EXPECT_TRUE(store.pending_disconnects().empty());
}

// By article number "12" comes before "123", being its prefix. Joined into ids the order flips,
// because "123_1" and "12_9" first differ at '3' against '_'.
TEST(GatewayEntriesFromKeys, FollowTheIdOrderNotTheKeyOrder) {
    const device::DeviceKeySet keys{{"12", "9"}, {"123", "1"}, {"A", "1"}};
    const auto entries = gateway_entries_from_keys(keys);
    EXPECT_THAT(entries, ElementsAre(GatewayEntry{"123_1", std::nullopt}, GatewayEntry{"12_9", std::nullopt},
                                     GatewayEntry{"A_1", std::nullopt}));
    EXPECT_TRUE(gateway_entries_from_keys({}).empty());
}

// A key does not tell where its device is, so the entries start without an endpoint.
TEST(GatewayStore, RememberedKeysBecomeEntriesSortedById) {
    device::DeviceKeySet keys;
    keys.insert(device::OwnedDeviceKey{"12", "9"});
    keys.insert(device::OwnedDeviceKey{"123", "1"});
    const GatewayStore store{gateway_entries_from_keys(keys)};
    EXPECT_EQ(ids(store), (std::vector<std::string>{"123_1", "12_9"}));
    for (const auto& entry : store.entries()) EXPECT_FALSE(entry.endpoint);
}

// One store followed through a connect, an address change, a device leaving the registry and
// coming back, and a disconnect by the user.
TEST(GatewayStore, SyncFollowsTheRegistry) {
    GatewayStore store;
    for (const char* id : {"a_1", "c_1", "e_1"}) store.add(id);

    // b_1 is in the registry but not in the store, and a_1 the other way round, so neither leads
    // to a connect.
    auto changes = store.sync({device_at("b_1", ip(2)), device_at("c_1", ip(3)), device_at("e_1", ip(5))});
    EXPECT_EQ(connects(changes), (Addresses{ip(3), ip(5)}));
    EXPECT_EQ(disconnects(changes), Addresses{});

    // c moves from ip(3) to ip(33), which gives a disconnect and a connect in the same sync, while
    // the unchanged e gives neither.
    changes = store.sync({device_at("c_1", ip(33)), device_at("e_1", ip(5))});
    EXPECT_EQ(disconnects(changes), Addresses{ip(3)});
    EXPECT_EQ(connects(changes), Addresses{ip(33)});
    EXPECT_EQ(store.entries()[1].endpoint, ip(33));

    // e leaves: its endpoint is cleared now and disconnected by the next sync.
    changes = store.sync({device_at("c_1", ip(33))});
    EXPECT_EQ(disconnects(changes), Addresses{});
    EXPECT_EQ(connects(changes), Addresses{});
    EXPECT_FALSE(store.entries()[2].endpoint);
    // e is back at its old address, so ip(5) appears in both lists. Disconnects have to be applied
    // before connects for it to end up connected.
    changes = store.sync({device_at("c_1", ip(33)), device_at("e_1", ip(5))});
    EXPECT_EQ(disconnects(changes), Addresses{ip(5)});
    EXPECT_EQ(connects(changes), Addresses{ip(5)});

    // The user's disconnect waits for the next sync, and comes before what the walk finds.
    store.remove("c_1");
    EXPECT_EQ(store.pending_disconnects(), Addresses{ip(33)});
    changes = store.sync({device_at("a_1", ip(1)), device_at("e_1", ip(55))});
    // ip(33) was queued by the remove, and ip(5) is the address e has just left for ip(55).
    EXPECT_EQ(disconnects(changes), (Addresses{ip(33), ip(5)}));
    EXPECT_EQ(connects(changes), (Addresses{ip(1), ip(55)}));
    EXPECT_EQ(ids(store), (std::vector<std::string>{"a_1", "e_1"}));
    EXPECT_TRUE(store.pending_disconnects().empty());
}

struct Absence {
    const char* name;
    std::vector<Device> registry;
};

// The connected device "m_1" goes missing wherever its id sorts among the registry's ids.
const Absence kAbsences[] = {
    {"before_all", {device_at("n_1", ip(9)), device_at("z_1", ip(8))}},
    {"between", {device_at("a_1", ip(9)), device_at("z_1", ip(8))}},
    {"after_all", {device_at("a_1", ip(9)), device_at("b_1", ip(8))}},
    {"empty_registry", {}},
};

class SyncAbsence : public testing::TestWithParam<Absence> {};

// The entry itself survives the absence, so the device can be connected again when it returns.
TEST_P(SyncAbsence, ClearsTheEndpointAndDisconnectsOneSyncLater) {
    GatewayStore store;
    store.add("m_1");
    ASSERT_EQ(connects(store.sync({device_at("m_1", ip(4))})), Addresses{ip(4)});

    auto changes = store.sync(GetParam().registry);
    EXPECT_EQ(disconnects(changes), Addresses{});
    EXPECT_EQ(ids(store), std::vector<std::string>{"m_1"});
    EXPECT_FALSE(store.entries()[0].endpoint);

    // The registry is the same as in the previous sync, so this disconnect can only come from what
    // that sync queued.
    changes = store.sync(GetParam().registry);
    EXPECT_EQ(disconnects(changes), Addresses{ip(4)});
    EXPECT_EQ(connects(changes), Addresses{});
}

INSTANTIATE_TEST_SUITE_P(GatewayStore, SyncAbsence, testing::ValuesIn(kAbsences),
                         [](const auto& info) { return std::string{info.param.name}; });

struct Claim {
    const char* name;
    std::optional<Ipv4> endpoint;  // where the store is connected before the sync
    Device device;
    Addresses connect;
    Addresses disconnect;
    bool kept;
};

// A device claimed by another hub loses its entry, unless the store is already connected at the
// address the device has now. With endpoint ip(6) and the device at ip(7), ip(6) is disconnected
// and the entry goes.
const Claim kClaims[] = {
    {"other_hub_not_yet_connected", std::nullopt, claimed_device("d_1", ip(6), false), {}, {}, false},
    {"other_hub_at_our_address", ip(6), claimed_device("d_1", ip(6), false), {}, {}, true},
    {"other_hub_after_moving", ip(6), claimed_device("d_1", ip(7), false), {}, {ip(6)}, false},
    {"this_hub", std::nullopt, claimed_device("d_1", ip(6), true), {ip(6)}, {}, true},
    {"this_hub_after_moving", ip(6), claimed_device("d_1", ip(7), true), {ip(7)}, {ip(6)}, true},
    {"cloud_part_without_hub", std::nullopt,
     [] {
         // The flag still says "not this hub", but without a hub address the device counts as
         // unclaimed and is connected.
         auto d = claimed_device("d_1", ip(6), false);
         d.ai_features->kestrino_ip.reset();
         return d;
     }(),
     {ip(6)}, {}, true},
};

class SyncClaim : public testing::TestWithParam<Claim> {};

TEST_P(SyncClaim, DropsDevicesOfAnotherHubUnlessConnectedWhereTheyAre) {
    const auto& c = GetParam();
    GatewayStore store;
    store.add("d_1");
    // Brings the store to the case's starting point: an unclaimed device connects at the given
    // address, and an empty registry leaves the entry without an endpoint.
    store.sync(c.endpoint ? std::vector<Device>{device_at("d_1", *c.endpoint)} : std::vector<Device>{});
    ASSERT_EQ(store.entries()[0].endpoint, c.endpoint);

    // The neighbours sort on either side of d_1 and are unknown to the store, so they must add
    // nothing to the changes.
    const auto changes = store.sync({device_at("b_1", ip(1)), c.device, device_at("f_1", ip(9))});
    EXPECT_EQ(connects(changes), c.connect);
    EXPECT_EQ(disconnects(changes), c.disconnect);
    EXPECT_EQ(ids(store).size(), c.kept ? 1U : 0U);
    // The disconnect of a dropped device is returned by the same sync, not queued for the next
    // one.
    EXPECT_TRUE(store.pending_disconnects().empty());
}

INSTANTIATE_TEST_SUITE_P(GatewayStore, SyncClaim, testing::ValuesIn(kClaims),
                         [](const auto& info) { return std::string{info.param.name}; });

}  // namespace
}  // namespace kestrino::service::gateway
