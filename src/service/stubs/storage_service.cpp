/*
 * Builds the storage service around a status worked out beforehand, hands out copies of that
 * status under its mutex, and runs a task that logs around a wait for cancellation.
 */
#include "service/stubs/storage_service.hpp"

#include <utility>

namespace kestrino::service::storage {

// Inside the initialisers a parameter hides the member of the same name, so `db{std::move(db)}`
// moves from the argument into the member.
StorageService::StorageService(std::filesystem::path mount_point, std::shared_ptr<config::ConfigService> config,
                               std::shared_ptr<db::Database> db, util::BroadcastSender<ImageMessage> save_queue,
                               StorageServiceStatus first_status, std::shared_ptr<spdlog::logger> log)
    : mount_point{std::move(mount_point)},
      config{std::move(config)},
      db{std::move(db)},
      save_queue{std::move(save_queue)},
      log{std::move(log)},
      status{first_status} {}

StorageServiceStatus storage_service_status(const StorageService& service) {
    std::lock_guard lock{service.status_mutex};
    return service.status;
}

boost::asio::awaitable<void> storage_service_run(std::shared_ptr<StorageService> service,
                                                 util::CancellationToken stop) {
    service->log->info("Storage service started");
    co_await stop.wait();
    service->log->info("Storage service stopped");
}

}  // namespace kestrino::service::storage
