#pragma once

#include "service/device/device.hpp"
#include "util/local_datetime.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kestrino::service::discovery {

// The state of the discovery scanner, as the user interface shows it.
struct AutoScannerStatus {
    bool is_active{true};
    util::LocalDateTime last_scan_time{};
    std::uint64_t scan_interval_ms{1000};

    friend bool operator==(const AutoScannerStatus&, const AutoScannerStatus&) = default;
};

// One IPv4 address of a host adapter with its subnet mask.
struct NicAddress {
    device::Ipv4 ip{};
    device::Ipv4 subnet_mask{};

    friend bool operator==(const NicAddress&, const NicAddress&) = default;
};

// One network adapter of the host.
struct NicInfo {
    std::string name{};
    std::string mac{};
    std::vector<NicAddress> addresses{};
    std::vector<device::Ipv4> gateways{};

    friend bool operator==(const NicInfo&, const NicInfo&) = default;
};

// A message for the user, shown once by the user interface.
struct AppNotification {
    util::LocalDateTime creation_time{};
    std::string message{};

    friend bool operator==(const AppNotification&, const AppNotification&) = default;
};

// Whether the discovery protocol is up; when it is not, `details` names the address and port that
// could not be bound.
struct ProtocolState {
    bool available{false};
    std::string details{};

    friend bool operator==(const ProtocolState&, const ProtocolState&) = default;
};

// JSON forms; members in the order given, addresses as dotted text, times in RFC 3339.
// {"isActive", "lastScanTime", "scanIntervalMs"}
void to_json(nlohmann::ordered_json& j, const AutoScannerStatus& status);
// {"ip", "subnetMask"}
void to_json(nlohmann::ordered_json& j, const NicAddress& address);
// {"mac", "name", "addresses", "gateways"}
void to_json(nlohmann::ordered_json& j, const NicInfo& nic);
// {"creationTime", "message"}
void to_json(nlohmann::ordered_json& j, const AppNotification& notification);
// {"available", "details"}
void to_json(nlohmann::ordered_json& j, const ProtocolState& state);

}  // namespace kestrino::service::discovery
