#include "support/service_set.hpp"

#include "service/backup/backup_service.hpp"
#include "service/backup/hub_backup_store.hpp"
#include "service/config/config_service.hpp"
#include "service/db/database.hpp"
#include "service/device/device_registry.hpp"
#include "service/discovery/discovery_service.hpp"
#include "service/status/status_service.hpp"
#include "service/storage/storage_service.hpp"
#include "service/tesselo/tesselo_service.hpp"
#include "support/app_paths_under.hpp"

#include <stdexcept>
#include <utility>

namespace kestrino::test {

namespace service = kestrino::service;

service::web::ApiState ServiceSet::api_state(boost::asio::thread_pool& blocking,
                                             std::shared_ptr<spdlog::logger> log) const {
    return service::web::ApiState{.config = config,
                                  .db = db,
                                  .device = device,
                                  .discovery = discovery,
                                  .gateway = nullptr,
                                  .storage = storage,
                                  .backup = backup,
                                  .tesselo = tesselo,
                                  .status = status,
                                  .blocking = &blocking,
                                  .log = std::move(log)};
}

ServiceSet make_service_set(boost::asio::thread_pool& blocking, ServiceSetOptions options) {
    if (!options.log) throw std::invalid_argument{"a service set needs a logger"};
    const auto& log = options.log;
    auto paths = app_paths_under(options.root);
    if (options.all_folders) {
        if (auto made = app::app_paths_create_dirs(paths); !made) throw std::runtime_error{made.error().chain()};
    } else {
        std::filesystem::create_directories(paths.www_dir);
        std::filesystem::create_directories(paths.data_dir);
    }

    auto config = service::config::config_service_new(std::move(options.cli_args), std::move(paths), log);
    auto registry = std::make_shared<service::device::DeviceRegistry>(config);
    auto db = service::db::db_new(config, options.db_log ? *options.db_log : *log).value();
    auto storage = std::make_shared<service::storage::StorageService>(
        options.images_mount.value_or(options.root), config, db, options.storage_status, log);
    auto cloud = service::tesselo::tesselo_service_new(config, db, registry, blocking, log).value();
    auto backup = std::make_shared<service::backup::BackupService>(
        config->paths,
        std::make_shared<service::backup::HubBackupStore>(db, cloud, storage->mount_point(),
                                                          options.executor.value_or(blocking.get_executor()), log),
        blocking, log);
    auto finder = service::discovery::discovery_service_new(
        registry, std::make_shared<service::discovery::FixedHostAdapters>(), blocking, log);
    auto sender =
        util::make_broadcast<service::status::StatusSnapshot>(service::status::kStatusChannelCapacity).first;
    auto status = std::make_shared<service::status::StatusService>(config, registry, storage, backup, cloud, finder,
                                                                    db, sender, log);
    return ServiceSet{.config = std::move(config),
                      .db = std::move(db),
                      .device = std::move(registry),
                      .discovery = std::move(finder),
                      .storage = std::move(storage),
                      .tesselo = std::move(cloud),
                      .backup = std::move(backup),
                      .status = std::move(status),
                      .status_sender = std::move(sender)};
}

}  // namespace kestrino::test
