/*
 * Turns the backup's state into fixed names and ordered JSON. The status object takes its two
 * names from the functions above it and nests the import information through the first to_json.
 * The operation id is not written.
 */
#include "service/backup/backup_status.hpp"

#include <nlohmann/json.hpp>

namespace kestrino::service::backup {

std::string_view backup_status_name(BackupStatus status) noexcept {
    switch (status) {
    case BackupStatus::Stopped: return "Stopped";
    case BackupStatus::Running: return "Running";
    case BackupStatus::Error: return "Error";
    case BackupStatus::Complete: return "Complete";
    }
    // Reached only by a value outside the enumerators, which a cast can produce; it then reads as
    // the default state.
    return "Stopped";
}

std::string_view backup_operation_name(BackupOperation operation) noexcept {
    switch (operation) {
    case BackupOperation::None: return "None";
    case BackupOperation::Export: return "Export";
    case BackupOperation::Import: return "Import";
    }
    return "None";
}

void to_json(nlohmann::ordered_json& j, const BackupImportInfo& info) {
    j = nlohmann::ordered_json::object();
    j["canRegisterAllDevices"] = info.can_register_all_devices;
    // Assigning the array before the loop makes an empty list come out as [] rather than null.
    auto& devices = j["unregisteredDevices"] = nlohmann::ordered_json::array();
    for (const auto& key : info.unregistered_devices) devices.push_back(key);
}

void to_json(nlohmann::ordered_json& j, const BackupServiceStatus& status) {
    j = nlohmann::ordered_json::object();
    j["status"] = backup_status_name(status.status);
    j["operation"] = backup_operation_name(status.operation);
    j["details"] = status.details;
    if (status.info) j["info"] = *status.info;
}

}  // namespace kestrino::service::backup
