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

// A device as snapshots hold it: never changed once made, and shared by every snapshot in which the
// device is the same, so that snapshots taken close together (a crowd of status clients opening at
// once) hold one copy of a large fleet instead of one each.
using DeviceRecord = std::shared_ptr<const device::Device>;

// Records of the devices, in their order.
std::vector<DeviceRecord> device_records(std::vector<device::Device> devices);

// Everything the user interface shows about the hub, gathered at one moment; all twelve parts.
struct StatusSnapshot {
    config::Theme theme{config::Theme::Light};
    std::string language{};
    std::vector<std::string> languages{};
    std::string version{};
    discovery::AutoScannerStatus auto_scanner{};
    std::vector<discovery::NicInfo> nics{};
    std::vector<DeviceRecord> devices{};  // in id order, never null
    storage::StorageServiceStatus storage{};
    backup::BackupServiceStatus backup{};
    tesselo::TesseloServiceStatus tesselo{};
    std::vector<discovery::AppNotification> notifications{};  // each in exactly one snapshot
    discovery::ProtocolState protocol_state{};

    // Every part equal, the devices by their records' content.
    friend bool operator==(const StatusSnapshot& a, const StatusSnapshot& b);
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
AppStatus app_status_from_snapshot(const StatusSnapshot& snapshot);

// The device lists of a status message, pointing at records that are kept elsewhere.
struct DeviceDiffRefs {
    using List = std::vector<const device::Device*>;
    std::optional<List> list{};
    std::optional<List> added{};
    std::optional<List> removed{};
    std::optional<List> updated{};
};

// The JSON text of a status message, written piece by piece: a large fleet's message is most of a
// megabyte, and held whole for every client that needs one of its own (each new client does) it
// added up to the whole fleet once per client.
class StatusTextWriter {
public:
    // The text app_status_to_json writes for `status`, its devices part taken from `devices`
    // instead (no "devices" key when absent). The records must outlive the writer.
    StatusTextWriter(const AppStatus& status, std::optional<DeviceDiffRefs> devices);
    bool done() const { return piece_ == texts_.size(); }
    // Appends the next piece: `size` bytes or a little more (a device record is never cut).
    void next(std::string& out, std::size_t size);
    // Appends all that is left.
    void rest(std::string& out);

private:
    friend std::string device_diff_to_json(const DeviceDiff& diff);
    StatusTextWriter(std::vector<std::string> texts, std::vector<DeviceDiffRefs::List> lists);

    std::vector<std::string> texts_;  // the text around the device lists: one more than lists_
    std::vector<DeviceDiffRefs::List> lists_;
    std::size_t piece_ = 0;   // texts_[piece_] is written next, then lists_[piece_]
    std::size_t record_ = 0;  // the next record of lists_[piece_]
    bool in_list_ = false;    // texts_[piece_] is written
};

// The writer of a snapshot's full status (as app_status_from_snapshot gives it); the snapshot must
// outlive it.
StatusTextWriter full_status_writer(const StatusSnapshot& snapshot);
// Appends the whole of that text.
void full_status_to_json(const StatusSnapshot& snapshot, std::string& out);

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
