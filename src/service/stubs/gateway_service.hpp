#pragma once

#include "service/device/device.hpp"
#include "service/gateway/gateway_entry.hpp"
#include "util/cancellation.hpp"

#include <boost/asio/awaitable.hpp>
#include <spdlog/logger.h>

#include <memory>
#include <mutex>
#include <vector>

namespace kestrino::service::config {
class ConfigService;
}
namespace kestrino::service::db {
class Database;
}
namespace kestrino::service::device {
class DeviceRegistry;
}
namespace kestrino::service::storage {
class StorageService;
}
namespace kestrino::service::tesselo {
class TesseloService;
}

namespace kestrino::service::gateway {

// The devices to stay connected to, and the addresses whose endpoints wait to be disconnected.
struct GatewayStore {
    std::vector<GatewayEntry> entries;  // sorted by device id
    std::vector<device::Ipv4> pending_disconnects;
};

// Placeholder of the device gateway: it keeps its store and connects to nothing.
struct GatewayService {
    std::shared_ptr<config::ConfigService> config;
    std::shared_ptr<db::Database> db;
    std::shared_ptr<device::DeviceRegistry> registry;
    std::shared_ptr<storage::StorageService> storage;
    std::shared_ptr<tesselo::TesseloService> tesselo;
    std::shared_ptr<spdlog::logger> log;

    std::mutex store_mutex;
    GatewayStore store;  // under store_mutex
};

// The service's task: logs its start line, waits for the cancellation and logs its stop line.
boost::asio::awaitable<void> gateway_service_run(std::shared_ptr<GatewayService> service,
                                                 util::CancellationToken stop);

}  // namespace kestrino::service::gateway
