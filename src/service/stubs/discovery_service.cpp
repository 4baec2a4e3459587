/*
 * Holds the discovery state and answers queries on it, while its task just waits to be stopped.
 * The query functions take the same mutex and return values, so callers work on the result without
 * the lock. The scan time they report is that of the construction.
 */
#include "service/stubs/discovery_service.hpp"

#include <utility>

namespace kestrino::service::discovery {

DiscoveryService::DiscoveryService(std::shared_ptr<device::DeviceRegistry> registry,
                                   std::shared_ptr<spdlog::logger> log)
    : registry_{std::move(registry)}, log_{std::move(log)}, last_scan_time_{util::LocalDateTime::now()} {}

std::shared_ptr<DiscoveryService> discovery_service_new(std::shared_ptr<device::DeviceRegistry> registry,
                                                        std::shared_ptr<spdlog::logger> log) {
    return std::make_shared<DiscoveryService>(std::move(registry), std::move(log));
}

// The shared pointer is taken by value: the coroutine frame owns it and keeps the service alive
// while suspended.
boost::asio::awaitable<void> discovery_service_run(std::shared_ptr<DiscoveryService> service,
                                                   util::CancellationToken stop) {
    co_await stop.wait();
    service->log().info("Discovery service stopped");
}

AutoScannerStatus auto_scanner_status(DiscoveryService& service) {
    std::lock_guard lock{service.mutex_};
    return AutoScannerStatus{.is_active = true, .last_scan_time = service.last_scan_time_, .scan_interval_ms = 1000};
}

std::vector<NicInfo> nic_list(DiscoveryService& service) {
    std::lock_guard lock{service.mutex_};
    return service.nics_;
}

std::vector<AppNotification> take_notifications(DiscoveryService& service) {
    std::lock_guard lock{service.mutex_};
    // Moves the queue out and leaves an empty one in a single locked step, so two callers cannot
    // get the same notification.
    return std::exchange(service.notifications_, {});
}

ProtocolState protocol_state(DiscoveryService& service) {
    std::lock_guard lock{service.mutex_};
    return service.protocol_state_;
}

}  // namespace kestrino::service::discovery
