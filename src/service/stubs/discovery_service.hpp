#pragma once

#include "service/discovery/discovery_status.hpp"
#include "util/cancellation.hpp"

#include <boost/asio/awaitable.hpp>
#include <spdlog/logger.h>

#include <memory>
#include <mutex>
#include <vector>

namespace kestrino::service::device {
class DeviceRegistry;
}

namespace kestrino::service::discovery {

// Placeholder of the discovery service: it opens no socket and finds nothing.
class DiscoveryService {
public:
    DiscoveryService(std::shared_ptr<device::DeviceRegistry> registry, std::shared_ptr<spdlog::logger> log);

    spdlog::logger& log() const noexcept { return *log_; }

private:
    friend AutoScannerStatus auto_scanner_status(DiscoveryService& service);
    friend std::vector<NicInfo> nic_list(DiscoveryService& service);
    friend std::vector<AppNotification> take_notifications(DiscoveryService& service);
    friend ProtocolState protocol_state(DiscoveryService& service);

    std::shared_ptr<device::DeviceRegistry> registry_;
    std::shared_ptr<spdlog::logger> log_;
    std::mutex mutex_;
    util::LocalDateTime last_scan_time_;
    std::vector<NicInfo> nics_;
    std::vector<AppNotification> notifications_;
    ProtocolState protocol_state_;
};

std::shared_ptr<DiscoveryService> discovery_service_new(std::shared_ptr<device::DeviceRegistry> registry,
                                                        std::shared_ptr<spdlog::logger> log);

// The service's task: waits for the cancellation, then logs its stop line.
boost::asio::awaitable<void> discovery_service_run(std::shared_ptr<DiscoveryService> service,
                                                   util::CancellationToken stop);

AutoScannerStatus auto_scanner_status(DiscoveryService& service);
std::vector<NicInfo> nic_list(DiscoveryService& service);
// Takes the queued notifications, oldest first; the queue is empty afterwards.
std::vector<AppNotification> take_notifications(DiscoveryService& service);
ProtocolState protocol_state(DiscoveryService& service);

}  // namespace kestrino::service::discovery
