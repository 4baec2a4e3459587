/*
 * Runs a task that logs around a wait for cancellation, its own shared pointer keeping the service
 * alive meanwhile.
 */
#include "service/stubs/gateway_service.hpp"

namespace kestrino::service::gateway {

boost::asio::awaitable<void> gateway_service_run(std::shared_ptr<GatewayService> service,
                                                 util::CancellationToken stop) {
    service->log->info("Receiver service started");
    co_await stop.wait();
    service->log->info("Receiver service stopped");
}

}  // namespace kestrino::service::gateway
