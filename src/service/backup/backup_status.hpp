#pragma once

#include "service/device/device_key.hpp"

#include <boost/uuid/uuid.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kestrino::service::backup {

enum class BackupStatus { Stopped, Running, Error, Complete };
enum class BackupOperation { None, Export, Import };

// What an imported archive holds that the cloud account does not know.
struct BackupImportInfo {
    bool can_register_all_devices{false};
    std::vector<device::OwnedDeviceKey> unregistered_devices{};

    friend bool operator==(const BackupImportInfo&, const BackupImportInfo&) = default;
};

// The state of the last or running backup export or import. The default value is the state
// before any backup work: stopped, no operation, no details, no import information.
struct BackupServiceStatus {
    BackupStatus status{BackupStatus::Stopped};
    BackupOperation operation{BackupOperation::None};
    std::string details{};
    std::optional<BackupImportInfo> info{};
    // Renewed by every accepted start, so that a new operation differs from the last one even
    // when it ends the same way; never shown.
    boost::uuids::uuid operation_id{};

    friend bool operator==(const BackupServiceStatus&, const BackupServiceStatus&) = default;
};

// "Stopped", "Running", "Error", "Complete".
std::string_view backup_status_name(BackupStatus status) noexcept;
// "None", "Export", "Import".
std::string_view backup_operation_name(BackupOperation operation) noexcept;

// {"canRegisterAllDevices", "unregisteredDevices"}
void to_json(nlohmann::ordered_json& j, const BackupImportInfo& info);
// {"status", "operation", "details", "info"}, "info" left out when there is none.
void to_json(nlohmann::ordered_json& j, const BackupServiceStatus& status);

}  // namespace kestrino::service::backup
