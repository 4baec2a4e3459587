#pragma once

#include "logger/log_channel.hpp"
#include "util/cancellation.hpp"

#include <spdlog/logger.h>

#include <memory>

namespace kestrino::service::config {
class ConfigService;
}
namespace kestrino::service::db {
class Database;
}

namespace kestrino::service::tray {

// Placeholder of the tray: no icon and no viewer yet. Runs on a thread of its own until the
// cancellation, taking the log lines as the viewer would (at most 16 a second) so that the
// channel never fills, and logs its stop line.
void tray_run(std::shared_ptr<config::ConfigService> config, logger::LogLineReceiver lines,
              std::shared_ptr<db::Database> db, util::CancellationToken stop, std::shared_ptr<spdlog::logger> log);

}  // namespace kestrino::service::tray
