/*
 * Takes log lines in small batches on the calling thread until cancellation.
 */
#include "service/stubs/tray.hpp"

#include <chrono>

namespace kestrino::service::tray {

namespace {

constexpr std::size_t kLinesPerTick = 16;
constexpr std::chrono::seconds kTick{1};

}  // namespace

void tray_run(std::shared_ptr<config::ConfigService> /*config*/, logger::LogLineReceiver lines,
              std::shared_ptr<db::Database> /*db*/, util::CancellationToken stop, std::shared_ptr<spdlog::logger> log) {
    // The body runs before the first check, so one batch is taken even when `stop` is already
    // cancelled.
    do {
        lines.take(kLinesPerTick);
    } while (!stop.wait_for(kTick));
    log->info("Tray service stopped");
}

}  // namespace kestrino::service::tray
