#pragma once

#include "service/backup/backup_store.hpp"
#include "service/service_fwd.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <spdlog/logger.h>

#include <filesystem>
#include <memory>

namespace kestrino::service::backup {

// The backup's store over the hub's own services: the database behind its connection lock, the
// images volume and the store gate of the storage service, and the cloud service. Every call but
// the cloud's blocks; the cloud request runs on `executor` (the hub's runtime), where its caller
// awaits it.
class HubBackupStore final : public BackupStore {
public:
    HubBackupStore(std::shared_ptr<db::Database> db, std::shared_ptr<tesselo::TesseloService> tesselo,
                   std::filesystem::path images_mount, boost::asio::any_io_executor executor,
                   std::shared_ptr<spdlog::logger> log, std::shared_ptr<storage::StoreGate> gate = nullptr);

    util::Result<void> copy_database(const std::filesystem::path& target) override;
    std::uint64_t schema_version() const override;
    util::Result<void> rebuild_database(const std::filesystem::path& archive, std::uint64_t version,
                                        const std::filesystem::path& target) override;
    util::Result<ImportedImages> import_database(const db::DbImportFiles& files,
                                                 const std::function<void()>& accepted) override;
    util::Result<std::vector<DeletedImage>> delete_images_up_to(std::int64_t max_id) override;
    util::Result<std::vector<db::UploadDevice>> unsent_devices() override;
    boost::asio::awaitable<util::Result<std::vector<device::OwnedDeviceKey>>> registered_devices() override;
    std::uint64_t free_bytes_before_limit() override;
    storage::StoreGate::Hold hold_store() override;

private:
    // The database's migration of a file, without the recovery of a fresh database.
    util::Result<db::SqliteConnection> migrate(const std::filesystem::path& path) const;

    std::shared_ptr<db::Database> db_;
    std::shared_ptr<tesselo::TesseloService> tesselo_;
    std::filesystem::path images_mount_;
    boost::asio::any_io_executor executor_;
    std::shared_ptr<spdlog::logger> log_;
    std::shared_ptr<storage::StoreGate> gate_;
};

}  // namespace kestrino::service::backup
