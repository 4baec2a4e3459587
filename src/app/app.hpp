#pragma once

#include "logger/log_channel.hpp"
#include "platform/termination_signals.hpp"
#include "service/discovery/host_adapters.hpp"
#include "service/service_fwd.hpp"
#include "service/status/app_status.hpp"
#include "service/storage/storage_status.hpp"
#include "service/web/web_service.hpp"
#include "util/broadcast.hpp"
#include "util/cancellation.hpp"
#include "util/error.hpp"
#include "util/task.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <spdlog/logger.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrino::app {

namespace asio = boost::asio;

// The handles of the services and of the two resources they share (the database and the device
// registry). Every task keeps its own handles, so a service lives until the last task that uses it
// has ended. Never changed after app_new.
struct App {
    std::shared_ptr<service::config::ConfigService> config;
    std::shared_ptr<service::db::Database> db;
    std::shared_ptr<service::device::DeviceRegistry> device;
    std::shared_ptr<service::discovery::DiscoveryService> discovery;
    std::shared_ptr<service::gateway::GatewayService> gateway;
    std::shared_ptr<service::storage::StorageService> storage;
    std::shared_ptr<service::backup::BackupService> backup;
    std::shared_ptr<service::tesselo::TesseloService> tesselo;
    std::shared_ptr<service::status::StatusService> status;
    std::shared_ptr<service::web::WebService> web;
    std::shared_ptr<service::tray::TrayService> tray;  // none when built without log lines
};

// Set to 1, it makes app_run connect the gateway to the local ZeroMQ test endpoint as well.
inline constexpr const char* kZmqTestEndpointVariable = "KESTRINO_ZMQ_TEST_ENDPOINT";

// Where the hub differs from a test of it; the defaults are the hub's, except the gateway's test
// endpoint, which app_run reads from the environment.
struct AppOptions {
    // The logger of each service by target ("kestrino::service::<name>"); logger::get when empty.
    std::function<std::shared_ptr<spdlog::logger>(std::string_view target)> loggers{};
    // The host's network adapters as discovery reads them; the system's wired adapters when empty.
    std::shared_ptr<service::discovery::HostAdapters> host_adapters{};
    // Connects the gateway to the local ZeroMQ test endpoint (KESTRINO_ZMQ_TEST_ENDPOINT=1).
    bool gateway_test_endpoint = false;
    // The first status of the images volume instead of a measurement of it.
    std::optional<service::storage::StorageServiceStatus> storage_status{};
    // The sending end of the status channel, for a caller that publishes snapshots of its own; a
    // new channel when empty.
    std::optional<util::BroadcastSender<service::status::SharedSnapshot>> status_channel{};
    // The web service's limits, timings and browser opening.
    service::web::WebServiceOptions web{};
    // The log lines the tray's viewer shows; without them no tray is built, as in tests that need
    // no display.
    std::optional<logger::LogLineReceiver> tray_log_lines{};
};

// The application body, run inside the runtime's block_on: logs the proxy setting, builds the
// services, runs one task per service until the shared token is cancelled and all have ended,
// then removes the temporary folder. Fails only when the services cannot be built; the
// temporary folder stays then. `blocking` is the runtime's pool for blocking work.
asio::awaitable<util::Result<void>> app_run(logger::LogLineReceiver log_lines,
                                            std::shared_ptr<service::config::ConfigService> config,
                                            asio::thread_pool& blocking);

// The one place that builds the services: in dependency order, each with all its handles; starts
// nothing. `executor` runs the gateway's model downloads and the backup's requests to the cloud;
// `blocking` is the pool for every blocking job. Fails when the database or the images volume
// cannot be opened, or the cloud client cannot be made.
util::Result<App> app_new(std::shared_ptr<service::config::ConfigService> config, asio::any_io_executor executor,
                          asio::thread_pool& blocking, AppOptions options = {});

// Starts the shut-down watcher and one task per service on `executor` (the tray, where there is
// one, on a thread of `blocking` for the whole run) and returns the task that ends once all of them have ended. The
// only way to end them is the shared token, which the watcher and the tray's Quit cancel. SIGINT
// and SIGTERM stay taken over until that task ends, so a second one during shut-down does nothing.
// `stop` is the shared token; app_run passes its own so that it can cancel it on every way out.
util::JoinHandle<void> app_start(std::shared_ptr<App> app, asio::any_io_executor executor,
                                 asio::thread_pool& blocking, util::CancellationToken stop = {});

// Cancels the token on SIGINT or SIGTERM, and also when the signals cannot be awaited (so that
// the hub still stops as a whole); ends quietly when the token is cancelled elsewhere. Whoever
// shares `signals` keeps them from ending the process after the watcher has ended.
asio::awaitable<void> shutdown_on_ctrl_c(util::CancellationToken stop,
                                         std::shared_ptr<platform::TerminationSignals> signals,
                                         std::shared_ptr<spdlog::logger> log);

// One service task with the name its failure is logged under.
struct ServiceTask {
    std::string name;
    util::JoinHandle<void> task;
};

// Ends once every task has ended. A task that failed stops nothing else; its failure is logged at
// ERROR with the task's name.
asio::awaitable<void> join_services(std::vector<ServiceTask> tasks, std::shared_ptr<spdlog::logger> log);

}  // namespace kestrino::app
