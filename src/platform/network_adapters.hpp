#pragma once

#include <boost/asio/ip/address_v4.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kestrino::platform {

// One IPv4 address of an adapter with its subnet mask.
struct AdapterAddress {
    boost::asio::ip::address_v4 ip{};
    boost::asio::ip::address_v4 mask{};

    friend bool operator==(const AdapterAddress&, const AdapterAddress&) = default;
};

// One wired Ethernet adapter of the host.
struct NetworkAdapter {
    unsigned index{0};                      // the kernel's interface index
    std::string name{};                     // the interface name, also shown to the user
    std::array<std::uint8_t, 6> mac{};
    std::vector<AdapterAddress> addresses{};  // IPv4 only, in the order the kernel lists them
    boost::asio::ip::address_v4 gateway{};  // the first default gateway through it; 0.0.0.0 when none

    friend bool operator==(const NetworkAdapter&, const NetworkAdapter&) = default;
};

// Where the reader looks; tests point it at trees of their own.
struct AdapterSources {
    std::filesystem::path sys_class_net = "/sys/class/net";
    // The calling thread's own namespace view; the process-wide one where the kernel lacks it.
    std::filesystem::path route_table = std::filesystem::exists("/proc/thread-self/net/route")
                                            ? std::filesystem::path{"/proc/thread-self/net/route"}
                                            : std::filesystem::path{"/proc/net/route"};
    // Interfaces that count as wired Ethernet besides the physical ones (the test bed's veths).
    std::vector<std::string> also_wired{};
};

// Names further interfaces, comma-separated, that count as wired Ethernet although they are virtual.
inline constexpr const char* kWiredInterfacesVariable = "KESTRINO_WIRED_INTERFACES";

// The interface names listed in KESTRINO_WIRED_INTERFACES (comma-separated), empty names skipped.
std::vector<std::string> wired_interfaces_from_environment();

// The wired, physical Ethernet adapters that are not down, with their IPv4 addresses, in the
// kernel's index order: type Ethernet, backed by a device, not wireless, and its link not down;
// an interface in `also_wired` needs only to be Ethernet and not down. An adapter without an IPv4
// address is listed with none. Reads the interface list from the kernel of the calling thread's
// network namespace. Failures print one line on standard output and give an empty list.
std::vector<NetworkAdapter> wired_ethernet_adapters(const AdapterSources& sources);
// The same with the system's sources and KESTRINO_WIRED_INTERFACES.
std::vector<NetworkAdapter> wired_ethernet_adapters();

// Interface name to its first default gateway, from the text of the kernel's IPv4 routing table
// (the /proc/net/route form); lines that do not parse are skipped.
std::map<std::string, boost::asio::ip::address_v4> default_gateways(std::string_view route_table);

// Whether the sysfs folder of an interface shows a physical, wired adapter: a `device` link and
// neither a `wireless` nor a `phy80211` entry.
bool is_physical_wired(const std::filesystem::path& interface_folder);

}  // namespace kestrino::platform
