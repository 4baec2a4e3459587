#include "app/app.hpp"
#include "core/app_paths.hpp"
#include "app/command_line.hpp"
#include "logger/log_channel.hpp"
#include "logger/logger.hpp"
#include "platform/base/thread_name.hpp"
#include "platform/crypto_provider.hpp"
#include "platform/memory.hpp"
#include "platform/process.hpp"
#include "platform/single_instance.hpp"
#include "service/config/config_service.hpp"
#include "service/discovery/library_log.hpp"
#include "util/error.hpp"
#include "util/runtime.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace {

using namespace kestrino;

// A fatal error goes to standard error only, never to the log.
int fail(const util::Error& error) {
    std::fputs(error.report().c_str(), stderr);
    return 1;
}

int run(int argc, char** argv) {
    // Ends the process itself on --help (0) or a usage error (2), before anything else exists.
    core::CliArgs args = app::parse_cli_args(argc, argv);

    auto paths = core::app_paths_new();
    if (!paths) return fail(paths.error());
    if (auto created = core::app_paths_create_dirs(*paths); !created) return fail(created.error());
    // Held to the end, so that no later hub takes the folder for one left behind.
    auto temp_claim = core::claim_temp_dir(*paths);
    if (!temp_claim) return fail(temp_claim.error());

    auto [log_lines, log_viewer_lines] = logger::make_log_channel();
    logger::logger_init(args, paths->logs_dir, std::move(log_lines));
    service::discovery::route_library_log(logger::get(service::discovery::kLibraryLogTarget));
    const auto log = logger::get("kestrino::main");
    // Every way out, a refused second start too, leaves no temporary folder of this process.
    struct RemoveTempDir {
        core::AppPaths paths;
        spdlog::logger& log;
        ~RemoveTempDir() { core::remove_temp_dir(paths, log); }
    } remove_temp_dir{*paths, *log};

    auto config = service::config::config_service_new(std::move(args), std::move(*paths),
                                                      logger::get("kestrino::service::config"));

    auto guard = platform::SingleInstanceGuard::acquire(config->paths.data_dir);
    if (!guard) return fail(guard.error().context("Failed to check whether another instance is running"));
    if (guard->state() == platform::SingleInstanceGuard::State::already_running) {
        // The running hub saved the port it bound; this process's settings were just read from
        // that file and are never written.
        config->open_web_view();
        log->info("Kestrino is already running, exiting...");
        return 0;
    }

    if (auto installed = platform::install_crypto_provider(); !installed) return fail(installed.error());

    log->info("Kestrino started");

    std::optional<util::Runtime> runtime;
    try {
        runtime.emplace();
    } catch (const std::system_error& e) {
        return fail(util::Error{e.what()}.context("Failed to init async runtime"));
    }
    runtime->set_shutdown_grace(util::Runtime::kDefaultShutdownGrace, [log](const std::vector<std::string>& jobs) {
        log->warn("Gave up waiting for blocking jobs at shut-down: {}", fmt::join(jobs, ", "));
    });

    auto ran = runtime->block_on(app::app_run(std::move(log_viewer_lines), std::move(config), runtime->blocking()));
    if (!ran) {
        runtime.reset();
        return fail(ran.error());
    }

    log->info("Kestrino stopped");
    // Waits for every task's end and every blocking job still running; the guard goes after it.
    runtime.reset();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    platform::set_thread_name("main");
    // Standard output may lose its reader (`kestrino | head -1`); the hub logs on without it.
    platform::ignore_broken_pipe();
    platform::bound_allocator_arenas();
    platform::keep_freed_buffers_for_reuse();
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "thread 'main' ended by an internal fault: %s\n", e.what());
    } catch (...) {
        std::fputs("thread 'main' ended by an internal fault of unknown type\n", stderr);
    }
    return 101;
}
