/*
 * Feeds hand-made inputs to the adapter discovery code: a route table as text, a folder tree
 * shaped like the system's network entries, an environment variable and an explicit source list.
 * The first three have known contents, so exact results are expected; the last asserts only that
 * one name is absent.
 */
#include "platform/network_adapters.hpp"

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace kestrino::platform {
namespace {

using boost::asio::ip::make_address_v4;

TEST(DefaultGateways, FirstDefaultRouteOfEachInterface) {
    // Addresses are hex in network byte order as a little-endian host prints them.
    const std::string table =
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
        "eth0\t00000000\tFE6433C6\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"   // default via 198.51.100.254
        "eth0\t00000000\t016433C6\t0003\t0\t0\t200\t00000000\t0\t0\t0\n"   // a second default: not the first
        "eth0\t006433C6\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"     // the link's own subnet
        "eth1\t007100CB\t017100CB\t0003\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"     // a gateway, but not the default
        "eth2\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n"     // default without gateway
        "eth3\t00000000\t017100CB\t0002\t0\t0\t0\t00000000\t0\t0\t0\n"     // not up
        "eth4\tnot hex\t017100CB\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
        "eth5\t00000000\n"
        "eth6\t00000000\t017100CB\t0003\t0\t0\t0\t00000000\t0\t0\t0\n";
    // Addresses read back from the last byte pair: FE6433C6 gives C6.33.64.FE, which is
    // 198.51.100.254. Flags must hold both 1 (up) and 2 (gateway), so 0003 passes while 0001 and
    // 0002 don't. The good eth6 row comes last to show that a malformed or short row is skipped
    // without ending the parse.
    const auto gateways = default_gateways(table);
    EXPECT_THAT(gateways, testing::ElementsAre(testing::Pair("eth0", make_address_v4("198.51.100.254")),
                                               testing::Pair("eth6", make_address_v4("203.0.113.1"))));
    EXPECT_THAT(default_gateways(""), testing::IsEmpty());
}

TEST(PhysicalWired, NeedsADeviceAndNoRadio) {
    test::TempDir sys;
    struct Case {
        const char* name;
        std::vector<const char*> entries;
        bool wired;
    };
    const std::vector<Case> cases = {
        {"eth0", {"device"}, true},
        {"wlan0", {"device", "wireless"}, false},
        {"wlp2s0", {"device", "phy80211"}, false},
        {"veth0", {}, false},
    };
    for (const auto& c : cases) {
        const auto folder = sys.path() / c.name;
        // Made even when the case has no entries, so veth0 tests a folder without a device, not a
        // missing folder.
        std::filesystem::create_directories(folder);
        for (const char* entry : c.entries) std::filesystem::create_directories(folder / entry);
        EXPECT_EQ(is_physical_wired(folder), c.wired) << c.name;
    }
}

TEST(WiredInterfacesVariable, ListsTheNamedInterfaces) {
    {
        // The doubled and the trailing comma would each yield an empty name; both are dropped.
        test::ScopedEnv names{"KESTRINO_WIRED_INTERFACES", "hub0,,hub1,"};
        EXPECT_THAT(wired_interfaces_from_environment(), testing::ElementsAre("hub0", "hub1"));
    }
    // Null unsets the variable, which must give an empty list and not an error.
    test::ScopedEnv none{"KESTRINO_WIRED_INTERFACES", nullptr};
    EXPECT_THAT(wired_interfaces_from_environment(), testing::IsEmpty());
}

TEST(WiredAdapters, LoopbackIsNeverListedEvenWhenNamed) {
    AdapterSources sources;
    sources.also_wired = {"lo"};
    for (const auto& adapter : wired_ethernet_adapters(sources)) EXPECT_NE(adapter.name, "lo");
}

}  // namespace
}  // namespace kestrino::platform
