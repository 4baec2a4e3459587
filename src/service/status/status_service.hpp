#pragma once

#include "service/status/app_status.hpp"
#include "util/broadcast.hpp"
#include "util/cancellation.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <spdlog/logger.h>

#include <cstddef>
#include <memory>

namespace kestrino::service::config {
class ConfigService;
}
namespace kestrino::service::device {
class DeviceRegistry;
}
namespace kestrino::service::storage {
class StorageService;
}
namespace kestrino::service::backup {
struct BackupService;
}
namespace kestrino::service::tesselo {
class TesseloService;
}
namespace kestrino::service::discovery {
class DiscoveryService;
}
namespace kestrino::service::db {
class Database;
}

namespace kestrino::service::status {

// A subscriber may fall this many snapshots behind before it loses the oldest.
inline constexpr std::size_t kStatusChannelCapacity = 8;

// The sources of the status and the channel it is published on. Owns none of the services.
struct StatusService {
    std::shared_ptr<config::ConfigService> config;
    std::shared_ptr<device::DeviceRegistry> device;
    std::shared_ptr<storage::StorageService> storage;
    std::shared_ptr<backup::BackupService> backup;
    std::shared_ptr<tesselo::TesseloService> tesselo;
    std::shared_ptr<discovery::DiscoveryService> discovery;
    std::shared_ptr<db::Database> db;
    util::BroadcastSender<StatusSnapshot> sender;  // subscribe here for the published snapshots
    std::shared_ptr<spdlog::logger> log;
};

// Gathers the status from every source, each under its owner's lock in turn. Takes the pending
// notifications (each goes into exactly one snapshot) and first copies the devices' activity
// times from the upload counters into the registry; that database read runs on `blocking` (a
// failed read is logged and leaves the times as they were).
boost::asio::awaitable<StatusSnapshot> status_snapshot(const StatusService& service,
                                                       boost::asio::thread_pool& blocking);

// The service's task: a snapshot one second after the previous one was sent, until the
// cancellation. A snapshot that no one is subscribed to is dropped.
boost::asio::awaitable<void> status_service_run(std::shared_ptr<StatusService> service, util::CancellationToken stop,
                                               boost::asio::thread_pool& blocking);

}  // namespace kestrino::service::status
