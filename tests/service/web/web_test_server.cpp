// A web service over a scratch folder, for the end-to-end script and the load measurements: the
// real settings, registry and status service (the other sources as they start), no browser.
// Usage: web_test_server <folder> [port]. Prints "PORT <n>" once it serves; SIGINT or SIGTERM
// stop it gracefully.

#include "core/cli_args.hpp"
#include "service/config/config_service.hpp"
#include "service/device/device_registry.hpp"
#include "service/status/status_service.hpp"
#include "service/backup/backup_service.hpp"
#include "service/db/database.hpp"
#include "service/discovery/discovery_service.hpp"
#include "service/storage/storage_service.hpp"
#include "service/backup/hub_backup_store.hpp"
#include "service/tesselo/tesselo_service.hpp"
#include "service/web/web_service.hpp"
#include "support/app_paths_under.hpp"
#include "util/task.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/thread_pool.hpp>
#include <spdlog/sinks/stdout_sinks.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using namespace kestrino;
using namespace kestrino::service;

namespace {

asio::awaitable<void> serve(web::WebService& web, std::shared_ptr<status::StatusService> status,
                            util::CancellationToken stop, asio::thread_pool& pool) {
    auto ex = co_await asio::this_coro::executor;
    auto publishing = util::spawn(ex, status::status_service_run(status, stop, pool));
    auto served = co_await web.run(stop);
    if (!served) std::cerr << served.error().chain() << "\n";
    co_await publishing.join();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: web_test_server <folder> [port]\n";
        return 2;
    }
    const std::filesystem::path root = argv[1];
    auto paths = test::app_paths_under(root);
    std::filesystem::create_directories(paths.www_dir);
    std::filesystem::create_directories(paths.data_dir);
    app::CliArgs args;
    args.port = argc > 2 ? static_cast<std::uint16_t>(std::stoi(argv[2])) : 0;

    auto log = std::make_shared<spdlog::logger>("kestrino::service::web",
                                                std::make_shared<spdlog::sinks::stderr_sink_mt>());
    log->set_level(spdlog::level::info);
    auto config = config::config_service_new(args, paths, log);
    auto registry = std::make_shared<device::DeviceRegistry>(config);
    asio::thread_pool pool{2};
    auto db = db::db_new(config, *log).value();
    auto storage = std::make_shared<storage::StorageService>(root, config, db, storage::StorageServiceStatus{}, log);
    auto cloud = tesselo::tesselo_service_new(config, db, registry, pool, log).value();
    auto backup = std::make_shared<backup::BackupService>(
        config->paths, std::make_shared<backup::HubBackupStore>(db, cloud, root, pool.get_executor(), log), pool, log);
    auto finder = discovery::discovery_service_new(registry, std::make_shared<discovery::FixedHostAdapters>(), pool,
                                                   log);
    auto status = std::make_shared<status::StatusService>(status::StatusService{
        .config = config,
        .device = registry,
        .storage = storage,
        .backup = backup,
        .tesselo = cloud,
        .discovery = finder,
        .db = db,
        .sender = util::make_broadcast<status::StatusSnapshot>(status::kStatusChannelCapacity).first,
        .log = log,
    });

    asio::io_context io;
    web::WebServiceOptions options;
    options.open_browser = [config] { std::printf("PORT %u\n", config->config_snapshot().last_used_port); std::fflush(stdout); };
    options.browser_delay = std::chrono::milliseconds{0};
    web::WebService web{web::ApiState{.config = config, .db = db, .device = registry, .discovery = finder,
                                      .gateway = nullptr, .storage = storage, .backup = backup, .tesselo = cloud,
                                      .status = status, .blocking = &pool, .log = log},
                        options};
    util::CancellationToken stop;
    asio::signal_set signals{io, SIGINT, SIGTERM};
    signals.async_wait([stop](auto ec, int) {
        if (!ec) stop.cancel();
    });
    auto task = util::spawn(io.get_executor(), serve(web, status, stop, pool));
    const unsigned threads = std::max(2u, std::min(4u, std::thread::hardware_concurrency()));
    std::vector<std::thread> runners;
    for (unsigned i = 1; i < threads; ++i) runners.emplace_back([&] { io.run(); });
    io.run();
    for (auto& t : runners) t.join();
    pool.join();
    return 0;
}
