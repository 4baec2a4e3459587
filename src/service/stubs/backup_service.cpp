/*
 * Returns the backup status by value, so the caller uses it without the lock.
 */
#include "service/stubs/backup_service.hpp"

namespace kestrino::service::backup {

BackupServiceStatus backup_status_get(const BackupService& service) {
    std::lock_guard lock{service.mutex};
    return service.status;
}

}  // namespace kestrino::service::backup
