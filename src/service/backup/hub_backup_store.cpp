/*
 * Serves the backup work from the hub's database, images volume, cloud service and store gate.
 * Calls on the live database go through the shared database object, while rebuild_database works
 * on files alone. An import first builds its file with rebuild_database and then swaps it in with
 * import_database; both hand the same migrate to the database code. The cloud request is spawned
 * on the stored executor and awaited by its caller.
 */
#include "service/backup/hub_backup_store.hpp"

#include "service/db/database.hpp"
#include "service/db/db_backup.hpp"
#include "service/db/image_queries.hpp"
#include "service/storage/storage_status.hpp"
#include "service/tesselo/api/endpoints.hpp"
#include "service/tesselo/tesselo_service.hpp"
#include "util/task_strand.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <utility>

namespace kestrino::service::backup {

namespace asio = boost::asio;

// `db` and `log` must not be null, since they are used unchecked. A null `tesselo` counts as a
// cloud that is switched off, and a null `gate` makes hold_store hold nothing.
HubBackupStore::HubBackupStore(std::shared_ptr<db::Database> db, std::shared_ptr<tesselo::TesseloService> tesselo,
                               std::filesystem::path images_mount, asio::any_io_executor executor,
                               std::shared_ptr<spdlog::logger> log, std::shared_ptr<storage::StoreGate> gate)
    : db_{std::move(db)},
      tesselo_{std::move(tesselo)},
      images_mount_{std::move(images_mount)},
      executor_{std::move(executor)},
      log_{std::move(log)},
      gate_{std::move(gate)} {}

util::Result<void> HubBackupStore::copy_database(const std::filesystem::path& target) {
    return db_->with_connection([&](db::Connection& conn) { return db::db_backup_to_temp(conn.get(), target); });
}

std::uint64_t HubBackupStore::schema_version() const { return db::kKnownMigrations; }

util::Result<db::SqliteConnection> HubBackupStore::migrate(const std::filesystem::path& path) const {
    auto conn = db::db_migrate(path, *log_);
    if (!conn) return std::move(conn.error());
    // The raw handle changes owner here: release() gives it up, so that the migrated connection
    // stays open in the new wrapper.
    return db::SqliteConnection{conn->release()};
}

util::Result<void> HubBackupStore::rebuild_database(const std::filesystem::path& archive, std::uint64_t version,
                                                    const std::filesystem::path& target) {
    return db::db_rebuild_import(archive, version, target, [this](const auto& path) { return migrate(path); });
}

util::Result<ImportedImages> HubBackupStore::import_database(const db::DbImportFiles& files,
                                                             const std::function<void()>& accepted) {
    const db::DbMigrate migrate = [this](const std::filesystem::path& path) { return this->migrate(path); };
    return db_->with_connection([&](db::Connection& conn) -> util::Result<ImportedImages> {
        // Read before the swap, because afterwards `live` no longer leads to the replaced rows. A
        // failed read does not stop the import; it is looked at only once the import is done.
        auto replaced = db::db_image_files(conn.get());
        // The import hands the raw connection over and back; whatever it leaves as the live one
        // (the imported, the restored or, after a failed restore, the placeholder) becomes the
        // database's connection again, also when it throws.
        db::SqliteConnection live{conn.release()};
        // Declared after `live` and so destroyed before it: the handle is back in `conn` before
        // the destructor of `live` could close it, on each return below as well as on an
        // exception.
        struct Restore {
            db::Connection& conn;
            db::SqliteConnection& live;
            ~Restore() { conn = db::Connection{live.release()}; }
        } restore{conn, live};
        // A failed import returns before `accepted` is called, so nothing that belongs to the new
        // database is put in place.
        if (auto r = db::db_import_file(live, files, migrate, *log_); !r) return std::move(r.error());
        accepted();
        auto imported = db::db_image_files(live.get());
        // The new database is already live here, so a failed read is logged and not returned as a
        // failure of the import. One unreadable list empties both: with 10 replaced files read and
        // the imported ones unreadable, the caller gets two empty lists.
        if (!replaced || !imported) {
            log_->error("Failed to read the image files of the imported database: {}",
                        (!replaced ? replaced : imported).error().chain());
            return ImportedImages{};
        }
        return ImportedImages{.replaced = std::move(replaced->files), .imported = std::move(imported->files)};
    });
}

util::Result<std::vector<DeletedImage>> HubBackupStore::delete_images_up_to(std::int64_t max_id) {
    auto deleted = db::image_data_delete_up_to(*db_, max_id);
    if (!deleted) return deleted.error();
    std::vector<DeletedImage> rows;
    rows.reserve(deleted->size());
    for (const auto& file : *deleted) rows.push_back({file.uuid, file.data_format});
    return rows;
}

util::Result<std::vector<db::UploadDevice>> HubBackupStore::unsent_devices() {
    return db::upload_device_get_unsent(*db_);
}

asio::awaitable<util::Result<std::vector<device::OwnedDeviceKey>>> HubBackupStore::registered_devices() {
    // Switched off, the cloud is not asked at all (and its client logs no failed request).
    if (!tesselo_ || tesselo::tesselo_service_is_disabled(*tesselo_))
        co_return util::Error{"The cloud service is switched off", util::ErrorKind::unavailable};
    // The service is a parameter and not a capture: a coroutine keeps its by-value parameters in
    // its own frame, so the service stays alive until the request ends.
    auto request = [](std::shared_ptr<tesselo::TesseloService> service)
        -> asio::awaitable<util::Result<std::vector<device::OwnedDeviceKey>>> {
        auto devices = co_await tesselo::api::tesselo_service_get_registered_devices(*service);
        if (!devices) co_return std::move(devices.error());
        co_return std::move(devices->items);
    };
    try {
        co_return co_await asio::co_spawn(util::task_strand(executor_), request(tesselo_), asio::use_awaitable);
    } catch (const std::exception& e) {
        // The request could not run at all (the runtime is stopping).
        log_->error("Failed to get registered devices: {}", e.what());
        co_return util::Error{"Failed to get registered devices", {e.what()}};
    }
}

std::uint64_t HubBackupStore::free_bytes_before_limit() {
    auto status = storage::storage_status_compute(images_mount_, storage::StorageCheck::enforce);
    // Without a status the room is unknown and counts as none.
    if (!status) return 0;
    const std::uint64_t available = status->total_space - status->occupied_space;
    // With 1000 bytes in total, 700 occupied and 200 required, 300 are available and 100 may still
    // be written. With 850 occupied, the 150 left are under the limit, and the comparison gives 0
    // where the unsigned subtraction would wrap to a huge number.
    return available > status->min_required_space ? available - status->min_required_space : 0;
}

storage::StoreGate::Hold HubBackupStore::hold_store() { return gate_ ? gate_->close() : storage::StoreGate::Hold{}; }

}  // namespace kestrino::service::backup
