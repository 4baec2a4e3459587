// Reachability of discovered devices: the subnet test first, then at most one ping per device and
// a cap on all pings, with the answers stored in the registry.

#include "service/discovery/reachability.hpp"

#include "service/discovery/discovery_fixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace kestrino::service::discovery {
namespace {

using test::eventually;
using test::kSampleId;

device::Ipv4 ip(const char* text) { return boost::asio::ip::make_address_v4(text); }

// Each pair is an address and its mask. The gateway is a single unset address.
NicInfo nic(std::vector<std::pair<const char*, const char*>> addresses) {
    NicInfo n{.name = "lan1", .mac = "02:00:00:00:00:01", .addresses = {}, .gateways = {device::Ipv4{}}};
    for (auto [a, m] : addresses) n.addresses.push_back(NicAddress{.ip = ip(a), .subnet_mask = ip(m)});
    return n;
}

// A ping that records its calls and answers once the test lets it.
class GatedPing {
public:
    // The call is recorded before it waits, so a test can see a ping that is still running.
    // Waiting releases the mutex, which lets open() and calls() get in.
    bool operator()(const std::string& dotted) {
        std::unique_lock lock{mutex_};
        calls_.push_back(dotted);
        opened_.wait(lock, [&] { return open_; });
        return answer_;
    }
    // The gate stays open: later pings return at once with the latest answer.
    void open(bool answer) {
        std::lock_guard lock{mutex_};
        open_ = true;
        answer_ = answer;
        opened_.notify_all();
    }
    std::vector<std::string> calls() {
        std::lock_guard lock{mutex_};
        return calls_;
    }

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
    bool answer_ = false;
    std::vector<std::string> calls_;
};

class ReachabilityTest : public testing::Test {
protected:
    void SetUp() override {
        auto d = device::Device{};
        for (const char* id : {"a_1", "a_2", "a_3"}) {
            d.id = id;
            registry_->upsert(d);
        }
    }
    // The gate must open before the join, or a ping still waiting would block it forever. The join
    // comes before the members are destroyed, so no ping outlives the objects it uses.
    ~ReachabilityTest() override {
        gate_->open(false);
        blocking_.join();
    }
    bool accessible(const std::string& id) { return registry_->get(id).value().is_accessible; }

    // Four threads are more than the cap of 2 given below, so it is the cap and not the pool that
    // limits the pings.
    boost::asio::thread_pool blocking_{4};
    std::shared_ptr<GatedPing> gate_ = std::make_shared<GatedPing>();
    std::shared_ptr<device::DeviceRegistry> registry_ = std::make_shared<device::DeviceRegistry>(test::quiet_settings());
    // Declared last because its initializer uses blocking_ and gate_, which have to exist by then.
    Reachability reachability_{blocking_, [gate = gate_](const std::string& d) { return (*gate)(d); }, 2};
};

TEST_F(ReachabilityTest, SubnetOfAHostAddressMakesADeviceAccessibleWithoutAPing) {
    struct Case {
        const char* name;
        std::vector<NicInfo> nics;
        bool local;
    };
    const std::vector<Case> cases = {
        {"same /24", {nic({{"192.168.1.5", "255.255.255.0"}})}, true},
        {"narrow mask on the second card", {nic({{"10.0.0.5", "255.0.0.0"}}), nic({{"172.16.0.1", "255.255.0.0"}, {"192.168.1.1", "255.255.255.252"}})}, false},
        {"second card", {nic({{"10.0.0.5", "255.0.0.0"}}), nic({{"192.168.0.1", "255.255.0.0"}})}, true},
        {"any address with a zero mask", {nic({{"0.0.0.0", "0.0.0.0"}})}, true},
        {"other subnet", {nic({{"10.0.0.5", "255.0.0.0"}})}, false},
        {"no adapters", {}, false},
    };
    gate_->open(false);  // every ping here ends at once, unanswered
    for (const auto& c : cases) {
        // Clears the answer of the case before, which would otherwise make a later case look
        // accessible.
        registry_->set_accessible("a_1", false);
        // The list of calls keeps growing over the cases, so each case counts from here.
        const auto pings = gate_->calls().size();
        reachability_.check("a_1", ip("192.168.1.20"), registry_, c.nics);
        EXPECT_EQ(accessible("a_1"), c.local) << c.name;  // at once, without waiting for anything
        ASSERT_TRUE(eventually([&] { return gate_->calls().size() - pings == (c.local ? 0u : 1u); })) << c.name;
        // This case's ping ends before the next case checks the device again.
        ASSERT_TRUE(eventually([&] { return reachability_.pings_running() == 0; })) << c.name;
        EXPECT_EQ(accessible("a_1"), c.local) << c.name;
    }
}

TEST_F(ReachabilityTest, OnePingPerDeviceAndNoMoreThanTheCapAtOnce) {
    const auto far = std::vector<NicInfo>{nic({{"10.0.0.5", "255.0.0.0"}})};
    reachability_.check("a_1", ip("198.51.100.2"), registry_, far);
    // The first ping for a_1 is still held at the gate, so this check starts no second one and
    // takes no place under the cap.
    reachability_.check("a_1", ip("198.51.100.2"), registry_, far);
    reachability_.check("a_2", ip("198.51.100.3"), registry_, far);
    reachability_.check("a_3", ip("198.51.100.4"), registry_, far);  // over the cap of 2
    ASSERT_TRUE(eventually([&] { return gate_->calls().size() == 2; }));
    EXPECT_EQ(reachability_.pings_running(), 2u);

    // Releases both pings with a positive answer. The check of a_3 was dropped and not queued, so
    // it stays inaccessible even after places are free.
    gate_->open(true);
    ASSERT_TRUE(eventually([&] { return reachability_.pings_running() == 0; }));
    EXPECT_THAT(gate_->calls(), testing::UnorderedElementsAre("198.51.100.2", "198.51.100.3"));
    EXPECT_TRUE(accessible("a_1"));
    EXPECT_TRUE(accessible("a_2"));
    EXPECT_FALSE(accessible("a_3"));

    // With room again, the next reply of each device is checked anew.
    reachability_.check("a_3", ip("198.51.100.4"), registry_, far);
    ASSERT_TRUE(eventually([&] { return accessible("a_3"); }));
}

TEST_F(ReachabilityTest, LateAnswerForADeviceThatLeftChangesNothing) {
    // Without adapters no subnet can match, so a ping starts and is held while the device is
    // removed.
    reachability_.check("a_1", ip("198.51.100.2"), registry_, {});
    ASSERT_TRUE(eventually([&] { return gate_->calls().size() == 1; }));
    registry_->remove("a_1");
    gate_->open(true);
    // The count falls to zero once the ping is over, so the lookup below comes after the late
    // answer. That answer must not bring the device back.
    ASSERT_TRUE(eventually([&] { return reachability_.pings_running() == 0; }));
    EXPECT_FALSE(registry_->get("a_1").has_value());
}

}  // namespace
}  // namespace kestrino::service::discovery
