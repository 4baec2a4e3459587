#include "app/app.hpp"

#include "core/app_paths.hpp"
#include "app/https_proxy.hpp"
#include "logger/logger.hpp"
#include "service/backup/backup_service.hpp"
#include "service/backup/hub_backup_store.hpp"
#include "service/config/config_service.hpp"
#include "service/db/database.hpp"
#include "service/device/device_registry.hpp"
#include "service/device/device_store.hpp"
#include "service/discovery/discovery_service.hpp"
#include "service/gateway/gateway_service.hpp"
#include "service/status/status_service.hpp"
#include "service/storage/storage_service.hpp"
#include "service/tesselo/tesselo_service.hpp"
#include "service/tray/tray_service.hpp"
#include "service/web/web_service.hpp"
#include "service/discovery/reachability.hpp"
#include "util/blocking.hpp"
#include "util/broadcast.hpp"
#include "util/race.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <utility>

namespace kestrino::app {

namespace {

namespace config = service::config;
namespace db = service::db;
namespace device = service::device;
namespace discovery = service::discovery;
namespace gateway = service::gateway;
namespace storage = service::storage;
namespace backup = service::backup;
namespace tesselo = service::tesselo;
namespace status = service::status;
namespace tray = service::tray;

std::optional<std::string> environment_value(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::nullopt : std::optional<std::string>{value};
}

// A service's task, holding the service for the run.
template <class Service>
asio::awaitable<void> run_service(std::shared_ptr<Service> service, util::CancellationToken stop) {
    co_await service->run(std::move(stop));
}

// The settings task, which takes the pool in run(): the settings service is built before the
// runtime exists.
asio::awaitable<void> run_config(std::shared_ptr<config::ConfigService> config, util::CancellationToken stop,
                                 asio::thread_pool& blocking) {
    co_await config->run(std::move(stop), blocking);
}

// The joining task. It keeps the termination signals taken over until every task has ended: the
// watcher ends as soon as the token is cancelled, and without a holder the signals would end the
// process again, so that a second Ctrl+C during shut-down would kill the hub half-way.
asio::awaitable<void> join_holding_signals(std::vector<ServiceTask> tasks,
                                           std::shared_ptr<platform::TerminationSignals> signals) {
    co_await join_services(std::move(tasks), logger::get("kestrino::app"));
    signals.reset();
}

}  // namespace

util::Result<App> app_new(std::shared_ptr<config::ConfigService> config, asio::any_io_executor executor,
                          asio::thread_pool& blocking, AppOptions options) {
    const auto log = [&](std::string_view name) {
        const auto target = fmt::format("kestrino::service::{}", name);
        return options.loggers ? options.loggers(target) : logger::get(target);
    };

    auto database = db::db_new(config, *log("db"));
    if (!database) return database.error();
    auto db = std::move(*database);

    auto registry = std::make_shared<device::DeviceRegistry>(config);
    auto adapters = options.host_adapters ? std::move(options.host_adapters)
                                          : std::make_shared<discovery::SystemHostAdapters>();
    auto finder = std::make_shared<discovery::DiscoveryService>(registry, std::move(adapters), blocking,
                                                                log("discovery"),
                                                                discovery::system_reachability_check(blocking));

    auto cloud = tesselo::tesselo_service_new(config, db, registry, blocking, log("tesselo"));
    if (!cloud) return cloud.error();
    auto tesselo_service = std::move(*cloud);

    auto storage_built = storage::storage_service_new(config, db, blocking, log("storage"), options.storage_status);
    if (!storage_built) return storage_built.error();
    auto storage_service = std::move(*storage_built);

    auto gateway_service = std::make_shared<gateway::GatewayService>(
        config, db, registry, storage_service->save_queue(), tesselo_service,
        gateway::GatewayStore{gateway::gateway_entries_from_keys(config->config_connected_devices())},
        gateway::GatewayOptions{
            .test_endpoint = options.gateway_test_endpoint,
            // A disconnect that discards unsent data deletes the device's waiting images on the
            // blocking pool, so the gateway's loop never waits on the database.
            .device_data_deleter =
                [storage = storage_service](device::OwnedDeviceKey key) {
                    storage->start_device_data_deletion(std::move(key.article_number), std::move(key.serial_number));
                },
        },
        executor, blocking, log("gateway"));

    auto backup_service = std::make_shared<backup::BackupService>(
        config->paths,
        std::make_shared<backup::HubBackupStore>(db, tesselo_service, storage_service->mount_point(), executor,
                                                 log("backup"), storage_service->store_gate()),
        blocking, log("backup"));

    auto status_channel = options.status_channel
                              ? std::move(*options.status_channel)
                              : util::make_broadcast<status::SharedSnapshot>(status::kStatusChannelCapacity).first;
    auto status_service = std::make_shared<status::StatusService>(config, registry, storage_service, backup_service,
                                                                  tesselo_service, finder, db,
                                                                  std::move(status_channel), blocking, log("status"));

    auto web_service = std::make_shared<service::web::WebService>(
        service::web::ApiState{
            .config = config,
            .db = db,
            .device = registry,
            .discovery = finder,
            .gateway = gateway_service,
            .storage = storage_service,
            .backup = backup_service,
            .tesselo = tesselo_service,
            .status = status_service,
            .blocking = &blocking,
            .log = log("web"),
        },
        std::move(options.web));

    std::shared_ptr<tray::TrayService> tray_service;
    if (options.tray_log_lines) {
        tray_service = std::make_shared<tray::TrayService>(config, std::move(*options.tray_log_lines),
                                                           tray::upload_devices_of(db), executor, blocking, log("tray"));
    }

    return App{
        .config = std::move(config),
        .db = std::move(db),
        .device = std::move(registry),
        .discovery = std::move(finder),
        .gateway = std::move(gateway_service),
        .storage = std::move(storage_service),
        .backup = std::move(backup_service),
        .tesselo = std::move(tesselo_service),
        .status = std::move(status_service),
        .web = std::move(web_service),
        .tray = std::move(tray_service),
    };
}

asio::awaitable<void> shutdown_on_ctrl_c(util::CancellationToken stop,
                                         std::shared_ptr<platform::TerminationSignals> signals,
                                         std::shared_ptr<spdlog::logger> log) {
    auto received = co_await util::until_cancelled(stop, signals->wait());
    // Cancelled elsewhere; an interrupted wait reports that as its error, which is no failure.
    if (!received || stop.is_cancelled()) co_return;
    if (!*received) log->error("Failed to wait for ctrl+c: {}", received->error().chain());
    stop.cancel();
}

asio::awaitable<void> join_services(std::vector<ServiceTask> tasks, std::shared_ptr<spdlog::logger> log) {
    // A task that failed stops nothing else, but is never silent.
    for (auto& [name, task] : tasks) {
        try {
            co_await task.join();
        } catch (const std::exception& e) {
            log->error("Failed to run {} task: {}", name, e.what());
        } catch (...) {
            log->error("Failed to run {} task: unknown error", name);
        }
    }
}

util::JoinHandle<void> app_start(std::shared_ptr<App> app, asio::any_io_executor executor,
                                 asio::thread_pool& blocking, util::CancellationToken stop) {
    // Taken over before any service runs, so that a Ctrl+C from now on stops the hub in order
    // instead of killing it.
    auto signals = std::make_shared<platform::TerminationSignals>(executor);

    std::vector<ServiceTask> tasks;
    tasks.push_back({"ctrl-c", util::spawn(executor, shutdown_on_ctrl_c(stop, signals, logger::get("kestrino::app")))});
    tasks.push_back({"config", util::spawn(executor, run_config(app->config, stop, blocking))});
    tasks.push_back({"storage", util::spawn(executor, run_service(app->storage, stop))});
    tasks.push_back({"gateway", util::spawn(executor, run_service(app->gateway, stop))});
    tasks.push_back({"tesselo", util::spawn(executor, run_service(app->tesselo, stop))});
    tasks.push_back({"backup", util::spawn(executor, run_service(app->backup, stop))});
    tasks.push_back({"status", util::spawn(executor, run_service(app->status, stop))});
    tasks.push_back({"discovery", util::spawn(executor, run_service(app->discovery, stop))});
    // The tray keeps one thread of the blocking pool for the whole run.
    if (app->tray) tasks.push_back({"tray", util::spawn(executor, run_service(app->tray, stop))});
    tasks.push_back({"web", util::spawn(executor, run_service(app->web, stop))});
    return util::spawn(executor, join_holding_signals(std::move(tasks), std::move(signals)));
}

asio::awaitable<util::Result<void>> app_run(logger::LogLineReceiver log_lines,
                                            std::shared_ptr<config::ConfigService> config,
                                            asio::thread_pool& blocking) {
    auto log = logger::get("kestrino::app");
    log->info("{}", https_proxy_log_line(environment_value("https_proxy")));

    auto executor = co_await asio::this_coro::executor;
    auto built = app_new(config, executor, blocking,
                         AppOptions{.gateway_test_endpoint = environment_value(kZmqTestEndpointVariable) == "1",
                                    .tray_log_lines = std::move(log_lines)});
    if (!built) co_return built.error();

    // Cancelled on every way out of here, also an exception or this frame's destruction, so that
    // no task or pool job (the tray's) outlives the run waiting for it.
    util::CancellationToken stop;
    util::CancelOnExit cancel_on_exit{stop};
    auto joining = app_start(std::make_shared<App>(std::move(*built)), executor, blocking, stop);
    // In the background once the services run: the first answers do not wait for it.
    util::post_blocking(
        blocking, [paths = config->paths, log, stop] { remove_abandoned_temp_dirs(paths, *log, stop); },
        "removal of earlier runs' temporary folders");
    try {
        co_await joining.join();
    } catch (const std::exception& e) {
        log->error("Failed to await async task: {}", e.what());
    }
    // The temporary folder goes with the process (main), after the last blocking job.
    co_return util::Result<void>{};
}

}  // namespace kestrino::app
