#pragma once

#include "core/cli_args.hpp"
#include "service/service_fwd.hpp"
#include "service/status/app_status.hpp"
#include "service/storage/storage_status.hpp"
#include "service/web/api_state.hpp"
#include "util/broadcast.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>
#include <spdlog/logger.h>

#include <filesystem>
#include <memory>
#include <optional>

namespace kestrino::test {

// What differs between the tests that need the whole set of services.
struct ServiceSetOptions {
    // The scratch folder: the application's folders lie below it (the www and data folders are
    // made), and it is the images volume unless `images_mount` says otherwise.
    std::filesystem::path root{};
    app::CliArgs cli_args{};
    // Every service logs here; the database's opening lines go to `db_log` when one is given.
    std::shared_ptr<spdlog::logger> log{};
    std::shared_ptr<spdlog::logger> db_log{};
    // Makes every application folder, not only www and data.
    bool all_folders = false;
    // The mount point of the images volume, as the storage service and the backup see it.
    std::optional<std::filesystem::path> images_mount{};
    // The storage service's first status of the images volume.
    service::storage::StorageServiceStatus storage_status{};
    // Runs the backup store's tasks; the blocking pool's executor when empty.
    std::optional<boost::asio::any_io_executor> executor{};
};

// The services that the status service and the web routes read, built as the application builds
// them over the real settings, database and registry, with two differences: the discovery service
// sees a fixed adapter list instead of the host's, and there is no gateway. No task is started.
struct ServiceSet {
    std::shared_ptr<service::config::ConfigService> config;
    std::shared_ptr<service::db::Database> db;
    std::shared_ptr<service::device::DeviceRegistry> device;
    std::shared_ptr<service::discovery::DiscoveryService> discovery;
    std::shared_ptr<service::storage::StorageService> storage;
    std::shared_ptr<service::tesselo::TesseloService> tesselo;
    std::shared_ptr<service::backup::BackupService> backup;
    std::shared_ptr<service::status::StatusService> status;
    // A sending end of the status channel, for a test that publishes snapshots of its own.
    util::BroadcastSender<service::status::StatusSnapshot> status_sender;

    // The routes' view of the set; `blocking` must outlive it.
    service::web::ApiState api_state(boost::asio::thread_pool& blocking,
                                     std::shared_ptr<spdlog::logger> log) const;
};

// Throws when a service cannot be built.
ServiceSet make_service_set(boost::asio::thread_pool& blocking, ServiceSetOptions options);

}  // namespace kestrino::test
