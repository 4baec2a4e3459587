#pragma once

#include "service/service_fwd.hpp"

#include <boost/asio/thread_pool.hpp>
#include <spdlog/logger.h>

#include <memory>

namespace kestrino::service::web {

// The handles of the services that the routes call, as the application hands them to the web
// service. Borrowed: the web service owns none of them. `routes::api_router` splits them, in one
// place, into each route group's own services: a handler sees only those its group uses.
struct ApiState {
    std::shared_ptr<config::ConfigService> config;
    std::shared_ptr<db::Database> db;
    std::shared_ptr<device::DeviceRegistry> device;
    std::shared_ptr<discovery::DiscoveryService> discovery;
    std::shared_ptr<gateway::GatewayService> gateway;
    std::shared_ptr<storage::StorageService> storage;
    std::shared_ptr<backup::BackupService> backup;
    std::shared_ptr<tesselo::TesseloService> tesselo;
    std::shared_ptr<status::StatusService> status;
    boost::asio::thread_pool* blocking = nullptr;  // the runtime's pool for blocking calls; never null
    std::shared_ptr<spdlog::logger> log;
};

}  // namespace kestrino::service::web
