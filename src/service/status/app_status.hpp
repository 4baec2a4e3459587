#pragma once

#include "service/backup/backup_status.hpp"
#include "service/config/app_config.hpp"
#include "service/device/device.hpp"
#include "service/discovery/discovery_status.hpp"
#include "service/storage/storage_status.hpp"
#include "service/tesselo/tesselo_status.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kestrino::service::status {

// The hub's version as the user interface shows it.
inline constexpr std::string_view kVersion = "1.2.0";

// Everything the user interface shows about the hub, gathered at one moment; all twelve parts.
struct StatusSnapshot {
    config::Theme theme{config::Theme::Light};
    std::string language{};
    std::vector<std::string> languages{};
    std::string version{};
    discovery::AutoScannerStatus auto_scanner{};
    std::vector<discovery::NicInfo> nics{};
    std::vector<device::Device> devices{};  // in id order
    storage::StorageServiceStatus storage{};
    backup::BackupServiceStatus backup{};
    tesselo::TesseloServiceStatus tesselo{};
    std::vector<discovery::AppNotification> notifications{};  // each in exactly one snapshot
    discovery::ProtocolState protocol_state{};

    friend bool operator==(const StatusSnapshot&, const StatusSnapshot&) = default;
};

// A published snapshot. Every subscriber reads the same one and nobody changes it: a large fleet's
// status is about a megabyte, which a copy for each subscriber multiplied every second.
using SharedSnapshot = std::shared_ptr<const StatusSnapshot>;

// A change of the device list, or the whole list (`list` alone).
struct DeviceDiff {
    std::optional<std::vector<device::Device>> list{};
    std::optional<std::vector<device::Device>> added{};
    std::optional<std::vector<device::Device>> removed{};
    std::optional<std::vector<device::Device>> updated{};

    friend bool operator==(const DeviceDiff&, const DeviceDiff&) = default;
};

// The status as sent to the user interface: a full status has every part, a change message only
// the parts that changed.
struct AppStatus {
    std::optional<config::Theme> theme{};
    std::optional<std::string> language{};
    std::optional<std::vector<std::string>> languages{};
    std::optional<std::string> version{};
    std::optional<discovery::AutoScannerStatus> auto_scanner{};
    std::optional<std::vector<discovery::NicInfo>> nics{};
    std::optional<DeviceDiff> devices{};
    std::optional<storage::StorageServiceStatus> storage{};
    std::optional<backup::BackupServiceStatus> backup{};
    std::optional<tesselo::TesseloServiceStatus> tesselo{};
    std::optional<std::vector<discovery::AppNotification>> notifications{};
    std::optional<discovery::ProtocolState> protocol_state{};

    friend bool operator==(const AppStatus&, const AppStatus&) = default;
};

// The full status of a snapshot: every part present, the devices as the diff's `list`.
AppStatus app_status_from_snapshot(StatusSnapshot snapshot);

// JSON values; absent parts and lists are left out with their keys, never written as null.
void to_json(nlohmann::ordered_json& j, const DeviceDiff& diff);
void to_json(nlohmann::ordered_json& j, const AppStatus& status);

// The compact JSON text of a DeviceDiff: {"list", "added", "removed", "updated"}.
std::string device_diff_to_json(const DeviceDiff& diff);

// Appends the compact JSON text of the status, keys in the order of the members. Texts that are
// not valid UTF-8 (device-supplied names) are written with U+FFFD in place of the bad bytes.
void app_status_to_json(const AppStatus& status, std::string& out);
// The same, for HTTP response bodies.
void app_status_to_json(const AppStatus& status, std::vector<std::uint8_t>& out);

}  // namespace kestrino::service::status
