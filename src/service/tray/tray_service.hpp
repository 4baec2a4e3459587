#pragma once

#include "logger/log_channel.hpp"
#include "service/service_fwd.hpp"
#include "service/tray/quit_rule.hpp"
#include "util/cancellation.hpp"
#include "util/task.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <spdlog/logger.h>

#include <cstddef>
#include <memory>
#include <optional>

namespace kestrino::service::tray {

// The viewer keeps this many of the newest lines, so that a hub running for weeks does not grow
// its text without bound.
inline constexpr std::size_t kLogViewerMaxLines = 100'000;

// The hub on the desktop: the tray icon with its menu, the log viewer fed from the log-line
// channel, and the quit confirmation.
class TrayService {
public:
    // `upload_devices` is the quit rule's statistics, read on the tray thread; `executor` runs the
    // language watch; `blocking` gives the tray its thread for the whole run.
    TrayService(std::shared_ptr<config::ConfigService> config, logger::LogLineReceiver lines,
                UploadDevicesReader upload_devices, boost::asio::any_io_executor executor,
                boost::asio::thread_pool& blocking, std::shared_ptr<spdlog::logger> log);

    // Brings the GUI up on one thread of the blocking pool, shows the icon, keeps the viewer fed and
    // performs the tray's events once a second until `stop` is cancelled; then logs "Tray service
    // stopped", removes the icon and returns once the language watch has ended too. Without a
    // display it logs "Failed to initialize GTK: <cause>" and returns at once; the hub runs on
    // without icon and viewer. Run once.
    boost::asio::awaitable<void> run(util::CancellationToken stop);

private:
    // The tray thread's body; returns the language watch it started, if it got that far.
    std::optional<util::JoinHandle<void>> run_gui(const util::CancellationToken& stop);

    std::shared_ptr<config::ConfigService> config_;
    logger::LogLineReceiver lines_;
    UploadDevicesReader upload_devices_;
    boost::asio::any_io_executor executor_;
    boost::asio::thread_pool& blocking_;
    std::shared_ptr<spdlog::logger> log_;
};

// The quit rule's statistics: every device's upload counters from the database.
UploadDevicesReader upload_devices_of(std::shared_ptr<db::Database> db);

}  // namespace kestrino::service::tray
