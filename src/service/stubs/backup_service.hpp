#pragma once

#include "service/backup/backup_status.hpp"

#include <memory>
#include <mutex>

namespace kestrino::service::config {
class ConfigService;
}
namespace kestrino::service::db {
class Database;
}
namespace kestrino::service::storage {
class StorageService;
}
namespace kestrino::service::tesselo {
class TesseloService;
}

namespace kestrino::service::backup {

// Placeholder of the backup service: it has no task and does no backup work yet.
struct BackupService {
    std::shared_ptr<config::ConfigService> config;
    std::shared_ptr<db::Database> db;
    std::shared_ptr<storage::StorageService> storage;
    std::shared_ptr<tesselo::TesseloService> tesselo;

    mutable std::mutex mutex;
    BackupServiceStatus status;  // under mutex
};

// A copy of the current status, taken under the service's lock.
BackupServiceStatus backup_status_get(const BackupService& service);

}  // namespace kestrino::service::backup
