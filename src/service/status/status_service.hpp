#pragma once

#include "service/service_fwd.hpp"
#include "service/status/app_status.hpp"
#include "util/broadcast.hpp"
#include "util/cancellation.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <spdlog/logger.h>

#include <cstddef>
#include <memory>

namespace kestrino::service::status {

namespace asio = boost::asio;

// A subscriber may fall this many snapshots behind before it loses the oldest.
inline constexpr std::size_t kStatusChannelCapacity = 8;

struct UploadCountersCache;
struct DeviceRecordCache;

// Gathers the hub's status from every source and publishes it every second on the status channel.
// Owns none of the sources; the channel is made by whoever builds the service, so that a caller
// may keep its own sending end.
class StatusService {
public:
    StatusService(std::shared_ptr<config::ConfigService> config, std::shared_ptr<device::DeviceRegistry> device,
                  std::shared_ptr<storage::StorageService> storage, std::shared_ptr<backup::BackupService> backup,
                  std::shared_ptr<tesselo::TesseloService> tesselo,
                  std::shared_ptr<discovery::DiscoveryService> discovery, std::shared_ptr<db::Database> db,
                  util::BroadcastSender<SharedSnapshot> sender, asio::thread_pool& blocking,
                  std::shared_ptr<spdlog::logger> log);
    ~StatusService();
    StatusService(const StatusService&) = delete;
    StatusService& operator=(const StatusService&) = delete;

    // The service's task: a snapshot one second after the previous one was sent, until the
    // cancellation. A snapshot that no one is subscribed to is dropped.
    asio::awaitable<void> run(util::CancellationToken stop);

    // Gathers the status from every source, each under its owner's lock in turn. Takes the
    // pending notifications (each goes into exactly one snapshot) and first copies the devices'
    // activity times from the upload counters into the registry; the counters are read on the
    // blocking pool, unless the database has not changed since the last read (a failed read is
    // logged and leaves the times as they were). A device that has not changed since the previous
    // snapshot keeps that snapshot's record.
    asio::awaitable<StatusSnapshot> status_snapshot() const;

    // A receiver of the snapshots published from now on.
    util::BroadcastReceiver<SharedSnapshot> subscribe();

private:
    const std::shared_ptr<config::ConfigService> config_;
    const std::shared_ptr<device::DeviceRegistry> device_;
    const std::shared_ptr<storage::StorageService> storage_;
    const std::shared_ptr<backup::BackupService> backup_;
    const std::shared_ptr<tesselo::TesseloService> tesselo_;
    const std::shared_ptr<discovery::DiscoveryService> discovery_;
    const std::shared_ptr<db::Database> db_;
    util::BroadcastSender<SharedSnapshot> sender_;
    asio::thread_pool& blocking_;
    const std::shared_ptr<spdlog::logger> log_;
    const std::unique_ptr<UploadCountersCache> counters_;
    const std::unique_ptr<DeviceRecordCache> records_;
};

}  // namespace kestrino::service::status
