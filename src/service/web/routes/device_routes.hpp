#pragma once

#include "service/service_fwd.hpp"
#include "service/web/routes/api_group.hpp"

#include <boost/asio/thread_pool.hpp>
#include <spdlog/logger.h>

#include <memory>

namespace kestrino::service::web::routes {

// What the /api/devices routes use.
struct DeviceServices {
    std::shared_ptr<device::DeviceRegistry> device;
    std::shared_ptr<discovery::DiscoveryService> discovery;
    std::shared_ptr<gateway::GatewayService> gateway;
    std::shared_ptr<tesselo::TesseloService> tesselo;
    std::shared_ptr<db::Database> db;
    boost::asio::thread_pool* blocking = nullptr;  // never null
    std::shared_ptr<spdlog::logger> log;
};

// The /api/devices group: GET "/" (the device list), PATCH "/{device_id}" (configure), POST
// "/localize/{device_id}", PUT and DELETE "/connected/{device_id}", PUT and DELETE
// "/favorites/{device_id}".
ApiGroup<DeviceServices> device_routes();

}  // namespace kestrino::service::web::routes
