/*
 * Runs backup exports and imports one at a time in the background and keeps the status of the
 * latest one. A start checks and sets the status under mutex_, hands the work to jobs_ and returns
 * without waiting for the result. An import job reports back through finish, and only a status
 * other than Running lets the next start through, so a job that never got there would block all
 * later ones. Jobs hold the service through shared_from_this, so it must be owned by a shared_ptr.
 */
#include "service/backup/backup_service.hpp"

#include "platform/process.hpp"
#include "service/backup/backup_leftovers.hpp"
#include "util/local_datetime.hpp"

#include <boost/uuid/random_generator.hpp>
#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <system_error>

namespace kestrino::service::backup {

namespace {

// Gives the record a new operation id and clears what the last operation left.
void backup_status_reset(BackupServiceStatus& status) {
    status.operation_id = boost::uuids::random_generator{}();
    status.details.clear();
    status.info.reset();
}

}  // namespace

std::string_view backup_error_text(BackupError error) noexcept {
    switch (error) {
    case BackupError::AlreadyInProgress: return "A backup operation is already in progress";
    case BackupError::FailedToDownload: return "Failed to download the backup archive";
    case BackupError::FailedToStart: return "Failed to start the backup operation";
    }
    // Reached only by a value outside the enumerators, which a cast can produce.
    return "Failed to start the backup operation";
}

util::Error backup_error(BackupError error) {
    const auto kind = error == BackupError::AlreadyInProgress ? util::ErrorKind::unavailable
                      : error == BackupError::FailedToDownload ? util::ErrorKind::io
                                                               : util::ErrorKind::other;
    return util::Error{std::string{backup_error_text(error)}, kind};
}

// Formats the time as it stands, without a zone conversion, so the caller must have added the
// local offset already.
std::string backup_archive_name(std::chrono::sys_seconds local) {
    return fmt::format("kestrino_{:%Y-%m-%d_%H-%M-%S}.zip", local);
}

// The binary search needs `registered` in the order of DeviceKeyLess; in another order it could
// miss a key and report a registered device. A device that occurs twice in `unsent` is returned
// twice.
std::vector<device::OwnedDeviceKey> filter_unregistered_devices(std::span<const db::UploadDevice> unsent,
                                                                std::span<const device::OwnedDeviceKey> registered) {
    std::vector<device::OwnedDeviceKey> out;
    for (const auto& row : unsent) {
        const device::DeviceKey key{row.article_number, row.serial_number};
        if (!std::binary_search(registered.begin(), registered.end(), key, device::DeviceKeyLess{}))
            out.push_back({row.article_number, row.serial_number});
    }
    return out;
}

// jobs_ gets the logger from the member because the parameter has been moved from by then; this
// relies on log_ being declared before jobs_.
BackupService::BackupService(core::AppPaths paths, std::shared_ptr<BackupStore> store,
                             boost::asio::thread_pool& blocking, std::shared_ptr<spdlog::logger> log, unsigned workers)
    : paths_{std::move(paths)}, store_{std::move(store)}, blocking_{blocking}, log_{std::move(log)},
      workers_{workers != 0 ? workers : platform::usable_cores()},
      clock_{[] { return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()); }},
      jobs_{log_} {
    if (!store_) throw std::invalid_argument{"the backup service needs a store"};
}

boost::asio::awaitable<void> BackupService::run(util::CancellationToken stop) {
    // In the background, so that nothing else of the hub waits for it.
    jobs_.post_blocking(blocking_, [self = shared_from_this()] { self->remove_leftovers_once(); }, "backup clean-up");
    co_await stop.wait();
    // Set before the join, since remove_unnamed checks this flag between files; otherwise the join
    // would wait for its whole queue.
    stopping_ = true;
    co_await jobs_.join();
}

boost::asio::awaitable<void> BackupService::join_operations(std::chrono::steady_clock::duration grace) const {
    co_await jobs_.join(grace);
}

void BackupService::remove_leftovers_once() {
    // A second caller blocks until the first has finished, so an import that calls this while the
    // background job is cleaning cannot have its new files deleted. If the clean-up throws, the
    // next call tries again.
    std::call_once(leftovers_removed_, [this] { remove_backup_leftovers(paths_, *log_); });
}

BackupServiceStatus BackupService::status() const {
    std::lock_guard lock{mutex_};
    return status_;
}

BackupServiceStatus backup_status_get(const BackupService& service) { return service.status(); }

util::Result<void> BackupService::export_start(bool delete_data) {
    std::filesystem::path archive;
    {
        // The check and the change to Running share one lock, so two simultaneous starts cannot
        // both pass. The name is formed before the reset, so a failure there keeps the previous
        // operation's result.
        std::lock_guard lock{mutex_};
        if (status_.status == BackupStatus::Running) return backup_error(BackupError::AlreadyInProgress);
        const auto now = clock_();
        const auto offset = util::find_local_utc_offset(now);
        if (!offset) {
            log_->error("Failed to get local time: {}", "The system's UTC offset could not be determined");
            return backup_error(BackupError::FailedToStart);
        }
        std::string name;
        try {
            // Adding the offset makes the formatter print local wall time: 22:30:00 UTC at +2
            // hours gives 00-30-00 with the next day's date.
            name = backup_archive_name(now + *offset);
        } catch (const std::exception&) {
            log_->error("Failed to format backup name");
            return backup_error(BackupError::FailedToStart);
        }
        archive = paths_.backups_dir / name;
        backup_status_reset(status_);
        status_.operation = BackupOperation::Export;
        status_.status = BackupStatus::Running;
    }
    auto job = [self = shared_from_this(), archive, delete_data] { self->export_run(archive, delete_data); };
    jobs_.post_blocking(blocking_, std::move(job), "backup export");
    return {};
}

// The hold on saving is requested here, but waiting for the store is left to the job on the
// blocking pool, so that wait does not delay the caller.
util::Result<void> BackupService::import_start(std::filesystem::path archive) {
    {
        std::lock_guard lock{mutex_};
        if (status_.status == BackupStatus::Running) {
            std::error_code ec;
            // remove returns false without setting ec when the file is already gone, so that case
            // is given its own error text.
            if (!std::filesystem::remove(archive, ec) || ec)
                log_->error("Failed to remove backup file: {}",
                            ec ? ec.message() : std::make_error_code(std::errc::no_such_file_or_directory).message());
            return backup_error(BackupError::AlreadyInProgress);
        }
        backup_status_reset(status_);
        status_.operation = BackupOperation::Import;
        status_.status = BackupStatus::Running;
    }
    // Saving stops from here on, so that no image that arrives while the import runs goes into the
    // database it replaces.
    jobs_.spawn(blocking_.get_executor(), import_run(shared_from_this(), std::move(archive), store_->hold_store()),
                "backup import");
    return {};
}

// Sets status and details under one lock, so status() never pairs the new state with old details.
// Once it returns, another operation may start, even while the import job is still deleting its
// archive.
void BackupService::finish(BackupStatus status, std::string details, std::optional<BackupImportInfo> info) {
    std::lock_guard lock{mutex_};
    status_.status = status;
    status_.details = std::move(details);
    // Without a value, info stays as the reset at the start left it, which is empty.
    if (info) status_.info = std::move(info);
}

}  // namespace kestrino::service::backup
