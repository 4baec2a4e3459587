/*
 * Checks the namespace bed itself on real namespaces: datagrams between the cards, the time limit
 * on waiting for a program's output, and the removal of namespaces. The first two tests share the
 * program's bed through the fixture, while the last builds its own, because it looks at what
 * construction and destruction do.
 */
#include "support/bed_unavailable.hpp"
#include "testbed/netns.hpp"
#include "testbed/udp_peer.hpp"

#include <signal.h>

#include <chrono>
#include <filesystem>

using namespace std::chrono_literals;
using namespace kestrino::testbed;

namespace {

bool netns_exists(const std::string& name) { return std::filesystem::exists("/run/netns/" + name); }

class NetnsBedTest : public NetnsTest {};

TEST_F(NetnsBedTest, CardsReachTheirPeerByUnicastAndBroadcastStaysOnItsLink) {
    auto hub0 = run_in(bed().hub(), [] { return std::make_unique<UdpPeer>(kHubCard0, 40000); });
    // The two broadcast listeners share address and port and differ only in the interface they
    // name, so which one receives shows the link a datagram came in on.
    auto hub_bcast0 = run_in(bed().hub(), [] {
        return std::make_unique<UdpPeer>("255.255.255.255", 40000,
                                         UdpPeerOptions{.reuse_address = true, .device = std::string{kHubLink0}});
    });
    auto hub_bcast1 = run_in(bed().hub(), [] {
        return std::make_unique<UdpPeer>("255.255.255.255", 40000,
                                         UdpPeerOptions{.reuse_address = true, .device = std::string{kHubLink1}});
    });
    auto dev1 = run_in(bed().device(), [] {
        return std::make_unique<UdpPeer>(kDeviceCard1, 40001, UdpPeerOptions{.broadcast = true});
    });
    auto dev0 = run_in(bed().device(), [] {
        return std::make_unique<UdpPeer>(kDeviceCard0, 40001, UdpPeerOptions{.broadcast = true});
    });

    ASSERT_EQ(dev0->send_to("unicast", kHubCard0, 40000), 7);
    auto got = hub0->receive(5s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->data, "unicast");
    EXPECT_EQ(got->sender_ip, kDeviceCard0);
    EXPECT_EQ(got->sender_port, 40001);

    ASSERT_EQ(dev1->send_to("broadcast", "255.255.255.255", 40000), 9);
    got = hub_bcast1->receive(5s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->data, "broadcast");
    EXPECT_EQ(got->sender_ip, kDeviceCard1);
    // The other link's listener never saw it: the next broadcast on its own link is the first it gets.
    ASSERT_EQ(dev0->send_to("second", "255.255.255.255", 40000), 6);
    got = hub_bcast0->receive(5s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->data, "second");
}

TEST_F(NetnsBedTest, WaitingForALineGivesUpOnASilentProgram) {
    // exec puts sleep in the shell's place, so killing that one process closes the output; a sleep
    // left as a child would keep the pipe open and hold up the reader's join.
    NetnsProcess silent{bed().device(), "sh", {"-c", "echo first; exec sleep 600"}};
    EXPECT_EQ(silent.wait_for_line("first"), "first");
    EXPECT_EQ(silent.wait_for_line("never", 200ms), std::nullopt);
}

TEST(NetnsBed, RemovesItsNamespacesAndStaleOnes) {
    if (auto why = NetnsBed::unavailable()) KESTRINO_BED_UNAVAILABLE(*why);
    // A bed of a process that no longer runs, as a crashed run leaves it.
    int dead = 4'000'000;
    while (::kill(dead, 0) == 0 || errno != ESRCH) --dead;
    // The loop above stops only on ESRCH, so no process had this id when it was checked; the name
    // follows the bed's own pattern, with 0 as the bed number.
    const auto stale = "kstb-" + std::to_string(dead) + "-0-hub";
    ASSERT_EQ(std::system(("ip netns add " + stale).c_str()), 0);

    // Declared outside the inner scope because the last checks need the names after the bed is
    // destroyed.
    std::string hub, device;
    {
        NetnsBed bed;
        hub = bed.hub();
        device = bed.device();
        EXPECT_FALSE(netns_exists(stale));
        EXPECT_TRUE(netns_exists(hub));
        EXPECT_TRUE(netns_exists(device));
    }
    EXPECT_FALSE(netns_exists(hub));
    EXPECT_FALSE(netns_exists(device));
}

}  // namespace
