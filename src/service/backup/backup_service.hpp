#pragma once

#include "core/app_paths.hpp"
#include "service/backup/backup_status.hpp"
#include "service/backup/backup_store.hpp"
#include "service/db/upload_device.hpp"
#include "service/device/device_key.hpp"
#include "util/cancellation.hpp"
#include "util/blocking.hpp"
#include "util/error.hpp"
#include "util/task_group.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <spdlog/logger.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <string_view>
#include <vector>

namespace kestrino::service::backup {

// The errors that the service raises itself, each with its text as message.
enum class BackupError {
    AlreadyInProgress,  // "A backup operation is already in progress"
    FailedToDownload,   // "Failed to download the backup archive"
    FailedToStart,      // "Failed to start the backup operation"
};
std::string_view backup_error_text(BackupError error) noexcept;
// The error value of a kind: its text, and a kind that tells the refused start (unavailable)
// from the failed one (other) and the failed download (io).
util::Error backup_error(BackupError error);

// Exports the store (database and image files) into one ZIP archive and imports such an archive,
// one operation at a time, each as a job on the blocking pool; the outcome of the last one is the
// status. The operations are started by the backup routes and are never cut short; the service's
// task removes what a killed run left, and at the stop waits for the operation that runs.
class BackupService : public std::enable_shared_from_this<BackupService> {
public:
    // `paths`: the data, images, backups and database paths are read, never the settings.
    // `workers`: how many image files the export compresses at once (0: one per core it may run on).
    BackupService(core::AppPaths paths, std::shared_ptr<BackupStore> store, boost::asio::thread_pool& blocking,
                  std::shared_ptr<spdlog::logger> log, unsigned workers = 0);

    // The service's task: removes, in the background, what a hub killed during an export or an
    // import left (an operation that starts meanwhile waits for that first); once `stop` is
    // cancelled, waits for the operation still running (up to the shut-down grace), whose removal
    // of a replaced store's files ends early. Logs no start or stop line.
    boost::asio::awaitable<void> run(util::CancellationToken stop);

    // Completes once the operations started so far have ended, with what each does after its final
    // status; gives up after `grace` as the stop does (one WARN line names what still runs).
    boost::asio::awaitable<void> join_operations(std::chrono::steady_clock::duration grace = util::kShutdownGrace) const;

    // A copy of the status, taken under the status lock.
    BackupServiceStatus status() const;

    // Where an export start takes the current time from: the system clock unless set.
    using Clock = std::function<std::chrono::sys_seconds()>;
    void set_clock(Clock clock) { clock_ = std::move(clock); }

    // Starts an export into the backups folder, named by the local time; with `delete_data`
    // the archived images are deleted after a successful export. AlreadyInProgress while an
    // operation runs, FailedToStart when the local time or the name cannot be formed (logged);
    // the status is untouched then.
    util::Result<void> export_start(bool delete_data);

    // Starts an import of the uploaded archive, which the service owns from now on and deletes
    // in every case (also when the start is refused with AlreadyInProgress). The archive's images
    // reach the images folder only with its accepted database; the files of the replaced store
    // that no row names any more are removed after the final status. Image saving stops from here
    // until the import has replaced the database (the store's hold_store).
    util::Result<void> import_start(std::filesystem::path archive);

    // The body of the export job (blocking). It never throws: every failure ends in the Error
    // status with its message.
    void export_run(const std::filesystem::path& archive, bool delete_data);

    // The devices with images waiting for upload that the cloud account does not list; an
    // unreachable or switched-off cloud gives an empty list. Error: the database read's, as one
    // message.
    boost::asio::awaitable<util::Result<BackupImportInfo>> import_check_devices();

private:
    // The import: its body and its end on the blocking pool, the device check in between awaited.
    // Image saving stays stopped with `hold` until the body has replaced the database.
    static boost::asio::awaitable<void> import_run(std::shared_ptr<BackupService> self, std::filesystem::path archive,
                                                   storage::StoreGate::Hold hold);
    // Sets the final status of an import and removes its archive, then the files no row names.
    void import_end(const std::filesystem::path& archive, util::Result<BackupImportInfo> outcome);
    // Removes what a killed run left, once, before the first operation of this run.
    void remove_leftovers_once();
    // Queues for removal the files of the replaced database that the imported one does not name.
    void queue_unnamed(const ImportedImages& images);
    // Removes the queued files until none is left or the service stops.
    void remove_unnamed();

    // Archives the database copy and the image files its rows name; `archived`: the files that
    // went into the archive, `max_id`: the largest image row id of the copy.
    util::Result<void> export_body(const std::filesystem::path& archive, std::vector<std::filesystem::path>& archived,
                                   std::int64_t& max_id);
    util::Result<void> import_body(const std::filesystem::path& archive);
    void finish(BackupStatus status, std::string details, std::optional<BackupImportInfo> info);
    void delete_archived(std::int64_t max_id, const std::vector<std::filesystem::path>& archived);

    core::AppPaths paths_;
    std::shared_ptr<BackupStore> store_;
    boost::asio::thread_pool& blocking_;
    std::shared_ptr<spdlog::logger> log_;
    unsigned workers_;
    Clock clock_;
    util::TaskGroup jobs_;  // the export and import jobs, and the removal of leftovers
    std::once_flag leftovers_removed_;
    std::atomic<bool> stopping_{false};

    mutable std::mutex mutex_;
    BackupServiceStatus status_;  // under mutex_

    // The files of a replaced store that no row names, which the import jobs remove after their
    // final status, each with the file it was then (device, inode). An import takes the names it
    // puts in place off the queue under the lock, so a file just imported is never removed as an
    // old one; a file saved again under its name since is another file, and stays too.
    struct UnnamedFile {
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
    };
    std::mutex unnamed_mutex_;
    std::map<std::filesystem::path, UnnamedFile> unnamed_;  // under unnamed_mutex_
};

// A copy of the current status (the status snapshot's reading).
BackupServiceStatus backup_status_get(const BackupService& service);

// The archive name of an export started at the local time `local`:
// "kestrino_YYYY-MM-DD_HH-MM-SS.zip".
std::string backup_archive_name(std::chrono::sys_seconds local);

// The keys of the unsent rows that `registered` (sorted ascending) does not hold, in the rows'
// order.
std::vector<device::OwnedDeviceKey> filter_unregistered_devices(std::span<const db::UploadDevice> unsent,
                                                                std::span<const device::OwnedDeviceKey> registered);

}  // namespace kestrino::service::backup
