/*
 * Waits for the cancellation, logs the end and returns a successful result; it has no error
 * return, and the application object is ignored.
 */
#include "service/stubs/web_service.hpp"

namespace kestrino::service::web {

boost::asio::awaitable<util::Result<void>> web_service_run(std::shared_ptr<app::App> /*app*/,
                                                           util::CancellationToken stop,
                                                           std::shared_ptr<spdlog::logger> log) {
    co_await stop.wait();
    log->info("Web service stopped");
    co_return util::Result<void>{};
}

}  // namespace kestrino::service::web
