/*
 * Converts the platform's list of network adapters into the NicInfo records of the discovery
 * service, and derives two flat lists from those. nics_from_adapters does the filtering and
 * formats the MAC address; SystemHostAdapters applies it to a fresh reading of the system. The two
 * list builders work on the filtered records, so an adapter left out there appears in neither
 * list.
 */
#include "service/discovery/host_adapters.hpp"

#include "util/debug_form.hpp"
#include "util/utf8.hpp"

#include <fmt/format.h>

#include <iostream>
#include <string_view>

namespace kestrino::service::discovery {

namespace {

// The length test comes first, so name[3] exists when it is read; it also keeps "cam10" from
// matching as cam1.
bool is_processing_unit_card(std::string_view name) {
    return name.size() == 4 && name.starts_with("cam") && name[3] >= '1' && name[3] <= '4';
}

std::string format_mac(const std::array<std::uint8_t, 6>& mac) {
    return fmt::format("{:02X}:{:02X}:{:02X}:{:02X}:{:02X}:{:02X}", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
}

}  // namespace

std::vector<NicInfo> nics_from_adapters(const std::vector<platform::NetworkAdapter>& adapters) {
    std::vector<NicInfo> nics;
    for (const auto& adapter : adapters) {
        if (!util::is_valid_utf8(adapter.name)) {
            std::cout << "Failed to convert NIC name to string invalid UTF-8 in "
                      << util::debug_quoted(util::to_valid_utf8(adapter.name)) << std::endl;
            continue;
        }
        if (is_processing_unit_card(adapter.name)) continue;
        // Each adapter has one gateway, so the list always gets exactly one entry, whatever its
        // value.
        NicInfo nic{.name = adapter.name, .mac = format_mac(adapter.mac), .addresses = {}, .gateways = {adapter.gateway}};
        for (const auto& address : adapter.addresses)
            nic.addresses.push_back(NicAddress{.ip = address.ip, .subnet_mask = address.mask});
        nics.push_back(std::move(nic));
    }
    return nics;
}

std::vector<NicInfo> SystemHostAdapters::read_host_nics() { return nics_from_adapters(platform::wired_ethernet_adapters()); }

std::vector<bridge::FfiNetworkCardInfo> to_ffi_network_card_infos(const std::vector<NicInfo>& nics) {
    std::vector<bridge::FfiNetworkCardInfo> cards;
    for (const auto& nic : nics) {
        // An adapter without addresses yields no card; one with two yields two cards with the same
        // MAC.
        for (const auto& address : nic.addresses) {
            cards.push_back({.ip = address.ip.to_string(), .mask = address.subnet_mask.to_string(), .mac = nic.mac});
        }
    }
    return cards;
}

std::vector<device::Ipv4> host_addresses(const std::vector<NicInfo>& nics) {
    std::vector<device::Ipv4> addresses;
    for (const auto& nic : nics) {
        for (const auto& address : nic.addresses) addresses.push_back(address.ip);
    }
    return addresses;
}

}  // namespace kestrino::service::discovery
