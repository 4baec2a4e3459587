// A web service over a scratch folder, for the end-to-end script and the load measurements: the
// real settings, registry and status service (the other sources as they start), no browser.
// Usage: web_test_server <folder> [port]. Prints "PORT <n>" once it serves; SIGINT or SIGTERM
// stop it gracefully.

#include "core/cli_args.hpp"
#include "service/config/config_service.hpp"
#include "service/status/status_service.hpp"
#include "service/web/web_service.hpp"
#include "support/service_set.hpp"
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

asio::awaitable<void> serve(std::shared_ptr<web::WebService> web, std::shared_ptr<status::StatusService> status,
                            util::CancellationToken stop) {
    auto ex = co_await asio::this_coro::executor;
    auto publishing = util::spawn(ex, status->run(stop));
    co_await web->run(stop);  // a failure is logged on standard error
    co_await publishing.join();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: web_test_server <folder> [port]\n";
        return 2;
    }
    const std::filesystem::path root = argv[1];
    core::CliArgs args;
    args.port = argc > 2 ? static_cast<std::uint16_t>(std::stoi(argv[2])) : 0;

    auto log = std::make_shared<spdlog::logger>("kestrino::service::web",
                                                std::make_shared<spdlog::sinks::stderr_sink_mt>());
    log->set_level(spdlog::level::info);
    asio::thread_pool pool{2};
    asio::io_context io;
    // The browser would open once the server is up: the port is printed then instead.
    std::shared_ptr<config::ConfigService> config;
    web::WebServiceOptions options;
    options.open_browser = [&config] {
        std::printf("PORT %u\n", config->config_snapshot().last_used_port);
        std::fflush(stdout);
    };
    options.browser_delay = std::chrono::milliseconds{0};
    auto services = test::make_service_set(
        pool, {.root = root, .cli_args = std::move(args), .log = log, .executor = io.get_executor(), .web = options});
    config = services.app.config;
    util::CancellationToken stop;
    asio::signal_set signals{io, SIGINT, SIGTERM};
    signals.async_wait([stop](auto ec, int) {
        if (!ec) stop.cancel();
    });
    auto task = util::spawn(io.get_executor(), serve(services.app.web, services.app.status, stop));
    const unsigned threads = std::max(2u, std::min(4u, std::thread::hardware_concurrency()));
    std::vector<std::thread> runners;
    for (unsigned i = 1; i < threads; ++i) runners.emplace_back([&] { io.run(); });
    io.run();
    for (auto& t : runners) t.join();
    pool.join();
    return 0;
}
