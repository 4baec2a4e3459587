#pragma once

#include "logger/log_channel.hpp"
#include "service/service_fwd.hpp"
#include "service/tray/quit_rule.hpp"
#include "util/cancellation.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <spdlog/logger.h>

#include <memory>

namespace kestrino::service::tray {

// What the tray thread is given at start.
struct TrayInputs {
    std::shared_ptr<config::ConfigService> config;
    logger::LogLineReceiver lines;
    UploadDevicesReader upload_devices;  // the quit rule's statistics, read on the tray thread
    util::CancellationToken stop;
    boost::asio::any_io_executor executor;  // runs the language watch
    std::shared_ptr<spdlog::logger> log;
};

// The body of the tray thread: brings GTK up, shows the tray icon with its menu, keeps the log
// viewer fed and performs the tray's events once a second, until the token is cancelled; then
// logs "Tray service stopped" and removes the icon. Without a display it logs "Failed to initialize
// GTK: <cause>" and returns at once; the hub runs on without icon and viewer.
void tray_main(TrayInputs inputs);

// tray_main with the quit rule reading the database's upload counters.
void tray_run(std::shared_ptr<config::ConfigService> config, logger::LogLineReceiver lines,
              std::shared_ptr<db::Database> db, util::CancellationToken stop,
              boost::asio::any_io_executor executor, std::shared_ptr<spdlog::logger> log);

}  // namespace kestrino::service::tray
