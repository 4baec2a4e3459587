#pragma once

#include "service/storage/image_message.hpp"
#include "service/storage/storage_status.hpp"
#include "util/broadcast.hpp"
#include "util/cancellation.hpp"

#include <boost/asio/awaitable.hpp>
#include <spdlog/logger.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

namespace kestrino::service::config {
class ConfigService;
}
namespace kestrino::service::db {
class Database;
}

namespace kestrino::service::storage {

// Placeholder of the storage service: it keeps the first status and saves nothing.
struct StorageService {
    StorageService(std::filesystem::path mount_point, std::shared_ptr<config::ConfigService> config,
                   std::shared_ptr<db::Database> db, util::BroadcastSender<ImageMessage> save_queue,
                   StorageServiceStatus first_status, std::shared_ptr<spdlog::logger> log);

    std::filesystem::path mount_point;  // of the volume that holds the images folder
    std::shared_ptr<config::ConfigService> config;
    std::shared_ptr<db::Database> db;
    util::BroadcastSender<ImageMessage> save_queue;
    std::shared_ptr<spdlog::logger> log;

    mutable std::mutex status_mutex;
    StorageServiceStatus status;  // under status_mutex
};

// The current status, copied under the service's lock.
StorageServiceStatus storage_service_status(const StorageService& service);

// The service's task: logs its start line, waits for the cancellation and logs its stop line.
boost::asio::awaitable<void> storage_service_run(std::shared_ptr<StorageService> service,
                                                 util::CancellationToken stop);

}  // namespace kestrino::service::storage
