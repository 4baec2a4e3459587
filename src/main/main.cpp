#include "app/app_paths.hpp"
#include "app/cli_args.hpp"
#include "logger/log_channel.hpp"
#include "logger/logger.hpp"

#include <cstdio>
#include <exception>

namespace {

// A fatal error goes to standard error only, never to the log.
int fail(const kestrino::util::Error& error) {
    std::fputs(error.report().c_str(), stderr);
    return 1;
}

int run(int argc, char** argv) {
    using namespace kestrino;

    // Ends the process itself on --help (0) or a usage error (2), before anything else exists.
    const app::CliArgs args = app::parse_cli_args(argc, argv);

    auto paths = app::app_paths_new();
    if (!paths) return fail(paths.error());
    if (auto created = app::app_paths_create_dirs(*paths); !created) return fail(created.error());

    // The receiving end stays open for the run; the log viewer will drain it.
    auto [log_lines, log_viewer_lines] = logger::make_log_channel();
    logger::logger_init(args, paths->logs_dir, std::move(log_lines));
    const auto log = logger::get("kestrino::main");

    log->info("Kestrino started");
    app::remove_temp_dir(*paths, *log);
    log->info("Kestrino stopped");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "internal fault on the main thread: %s\n", e.what());
    } catch (...) {
        std::fputs("internal fault on the main thread\n", stderr);
    }
    return 101;
}
