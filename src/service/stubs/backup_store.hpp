#pragma once

#include "service/backup/backup_store.hpp"

namespace kestrino::service::backup {

// Placeholder of the store behind the backup service until the database and the storage service
// arrive: it has no database, so every export and import ends in an error, and it knows no devices.
class PlaceholderBackupStore final : public BackupStore {
public:
    util::Result<void> copy_database(const std::filesystem::path& target) override;
    std::uint64_t schema_version() const override { return 1; }
    util::Result<void> import_database(const db::DbImportFiles& files) override;
    std::vector<DeletedImage> delete_images_up_to(std::int64_t max_id) override;
    std::vector<db::UploadDevice> unsent_devices() override { return {}; }
    std::optional<std::vector<device::OwnedDeviceKey>> registered_devices() override { return std::nullopt; }
    std::uint64_t free_bytes_before_limit() override { return 0; }
};

}  // namespace kestrino::service::backup
