// The host's adapters as the discovery service keeps and shows them.

#include "service/discovery/host_adapters.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace kestrino::service::discovery {
namespace {

using boost::asio::ip::make_address_v4;

// The MAC has bytes below 0x10 and hex letters, so its text form shows padding and capitals. The
// second address is unset, to see whether it is kept.
platform::NetworkAdapter adapter(std::string name) {
    return platform::NetworkAdapter{.index = 2,
                                    .name = std::move(name),
                                    .mac = {0x02, 0xab, 0x00, 0x0f, 0xc1, 0xfe},
                                    .addresses = {{make_address_v4("198.51.100.1"), make_address_v4("255.255.255.0")},
                                                  {make_address_v4("0.0.0.0"), make_address_v4("0.0.0.0")}},
                                    .gateway = make_address_v4("198.51.100.254")};
}

// The names cam1 to cam4 are left out by exact, case-sensitive match: "Cam1", "cam10" and "xcam1"
// stay.
TEST(HostNics, EveryAdapterBecomesOneNicButTheProcessingUnitCards) {
    std::vector<platform::NetworkAdapter> adapters;
    for (const char* name : {"cam1", "cam2", "cam3", "cam4", "cam5", "Cam1", "cam10", "xcam1", "cam", "eno1"})
        adapters.push_back(adapter(name));
    // The byte E9 at the end is not valid UTF-8, and this adapter is dropped too.
    adapters.push_back(adapter("bad\xe9"));
    std::vector<std::string> names;
    for (const auto& nic : nics_from_adapters(adapters)) names.push_back(nic.name);
    EXPECT_THAT(names, testing::ElementsAre("cam5", "Cam1", "cam10", "xcam1", "cam", "eno1"));
}

TEST(HostNics, NicCarriesTheAdaptersDataAndShowsItInKeyOrder) {
    auto no_gateway = adapter("eno2");
    // An empty address is 0.0.0.0. It still becomes one gateway entry, so the list is not empty
    // for an adapter without a gateway.
    no_gateway.gateway = {};
    no_gateway.addresses.clear();
    const auto nics = nics_from_adapters({adapter("eno1"), no_gateway});
    ASSERT_EQ(nics.size(), 2u);
    EXPECT_EQ(nics[0].mac, "02:AB:00:0F:C1:FE");
    EXPECT_EQ(nics[0].gateways, std::vector<device::Ipv4>{make_address_v4("198.51.100.254")});
    EXPECT_EQ(nics[1].gateways, std::vector<device::Ipv4>{make_address_v4("0.0.0.0")});
    // ordered_json keeps the order of insertion, so the dump shows the order in which the
    // conversion writes the keys; plain json would sort them.
    nlohmann::ordered_json j = nics[0];
    EXPECT_EQ(j.dump(),
              R"({"mac":"02:AB:00:0F:C1:FE","name":"eno1","addresses":[{"ip":"198.51.100.1","subnetMask":"255.255.255.0"},)"
              R"({"ip":"0.0.0.0","subnetMask":"0.0.0.0"}],"gateways":["198.51.100.254"]})");
    // One card for the library per address, the unset one included.
    const auto cards = to_ffi_network_card_infos(nics);
    // Both cards come from eno1, which has two addresses. The second adapter has none and
    // therefore adds no card.
    ASSERT_EQ(cards.size(), 2u);
    EXPECT_EQ(cards[1], (bridge::FfiNetworkCardInfo{.ip = "0.0.0.0", .mask = "0.0.0.0", .mac = "02:AB:00:0F:C1:FE"}));
}

}  // namespace
}  // namespace kestrino::service::discovery
