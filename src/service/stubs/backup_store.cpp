/*
 * Answers the store's calls with fixed results: copying and importing fail with the same two-part
 * error whatever the arguments, and deleting images reports an empty list.
 */
#include "service/stubs/backup_store.hpp"

namespace kestrino::service::backup {

util::Result<void> PlaceholderBackupStore::copy_database(const std::filesystem::path& /*target*/) {
    return util::Error{"Failed to backup database", {"No database"}};
}

util::Result<void> PlaceholderBackupStore::import_database(const db::DbImportFiles& /*files*/) {
    return util::Error{"Failed to backup database", {"No database"}};
}

std::vector<DeletedImage> PlaceholderBackupStore::delete_images_up_to(std::int64_t /*max_id*/) { return {}; }

}  // namespace kestrino::service::backup
