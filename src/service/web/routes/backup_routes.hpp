#pragma once

#include "service/service_fwd.hpp"
#include "service/web/routes/api_group.hpp"

#include <boost/asio/thread_pool.hpp>
#include <spdlog/logger.h>

#include <memory>

namespace kestrino::service::web::routes {

// What the /api/backup routes use.
struct BackupServices {
    std::shared_ptr<config::ConfigService> config;
    std::shared_ptr<backup::BackupService> backup;
    std::shared_ptr<tesselo::TesseloService> tesselo;
    boost::asio::thread_pool* blocking = nullptr;  // never null
    std::shared_ptr<spdlog::logger> log;
};

// /api/backup: export, opening the backups folder, the import upload, and the cloud registration
// of the devices that the last import found unregistered.
ApiGroup<BackupServices> backup_routes();

}  // namespace kestrino::service::web::routes
