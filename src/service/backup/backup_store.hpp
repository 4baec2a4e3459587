#pragma once

#include "service/db/db_backup.hpp"
#include "service/db/upload_device.hpp"
#include "service/device/device_key.hpp"
#include "service/storage/store_gate.hpp"
#include "util/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/uuid/uuid.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

namespace kestrino::service::backup {

// The identity of one deleted image row: its file is image_file_path(uuid, data_format).
struct DeletedImage {
    boost::uuids::uuid uuid{};
    int data_format = 0;

    friend bool operator==(const DeletedImage&, const DeletedImage&) = default;
};

// The image files that the rows of the two databases of an import name.
struct ImportedImages {
    std::vector<db::DbImageFile> replaced;  // of the database that the import replaced
    std::vector<db::DbImageFile> imported;  // of the one that replaced it
};

// What the backup work needs of the database, the storage service and the cloud service. Every
// call but the cloud's blocks and is made from the backup's blocking jobs. Database calls take the
// database's connection lock for their own duration only; they fail as the database's operations
// do.
class BackupStore {
public:
    virtual ~BackupStore() = default;

    // The online copy of the live database into `target` (db_backup_to_temp).
    virtual util::Result<void> copy_database(const std::filesystem::path& target) = 0;

    // The schema version that the hub's migrations lead to; a newer database is refused.
    virtual std::uint64_t schema_version() const = 0;

    // Builds at `target` the database that an import puts in place of the live one: the hub's own
    // schema with the rows of the checked database file `archive` at schema `version`
    // (db_rebuild_import, with the database's own migration). Takes no connection lock.
    virtual util::Result<void> rebuild_database(const std::filesystem::path& archive, std::uint64_t version,
                                                const std::filesystem::path& target) = 0;

    // Replaces the live database by the rebuilt file `files.incoming` under the connection lock
    // (db_import_file, with the database's own migration). Once the new database is live,
    // `accepted` runs before the lock is released, so that no user of the database sees its rows
    // before what `accepted` puts in place. The image files of both databases, read under the same
    // lock (both lists empty when either read fails, which is logged).
    virtual util::Result<ImportedImages> import_database(const db::DbImportFiles& files,
                                                         const std::function<void()>& accepted) = 0;

    // Deletes every image row whose id is at most `max_id` and returns the deleted rows
    // (image_data_delete_up_to).
    virtual util::Result<std::vector<DeletedImage>> delete_images_up_to(std::int64_t max_id) = 0;

    // The upload counters of the devices with images waiting for upload, ordered by article
    // number, then serial number (upload_device_get_unsent).
    virtual util::Result<std::vector<db::UploadDevice>> unsent_devices() = 0;

    // The device keys that the cloud account lists as registered (the first page of the
    // registered-devices request). Error: the request's when it fails or is refused; one of kind
    // unavailable when the cloud service is switched off (no request is made then). Awaited: no
    // thread waits for the cloud.
    virtual boost::asio::awaitable<util::Result<std::vector<device::OwnedDeviceKey>>> registered_devices() = 0;

    // The bytes that may still be written to the images folder's volume before it reaches its
    // free-space safety limit.
    virtual std::uint64_t free_bytes_before_limit() = 0;

    // Stops image saving at once until the hold ends, so that no image is saved into a database
    // that an import then replaces; the import waits for the store (wait_for_store) before it
    // touches it. Holds nothing unless the store saves images.
    virtual storage::StoreGate::Hold hold_store() { return {}; }
};

}  // namespace kestrino::service::backup
