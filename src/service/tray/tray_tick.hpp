#pragma once

#include "logger/log_channel.hpp"
#include "service/tray/quit_rule.hpp"
#include "service/tray/tray_event.hpp"
#include "service/tray/tray_translations.hpp"
#include "util/cancellation.hpp"
#include "util/local_datetime.hpp"

#include <spdlog/logger.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

namespace kestrino::service::tray {

// At most this many log lines and this many events are handled a tick, so that a burst never
// holds the GTK main loop for long; the rest waits for the next tick, in order.
inline constexpr std::size_t kLinesPerTick = 16;
inline constexpr std::size_t kEventsPerTick = 16;

// The widgets the tick drives; GTK in the hub, a recorder in tests. Called on the tray thread.
class TrayView {
public:
    virtual ~TrayView() = default;
    // Appends one log line and keeps the view at the end.
    virtual void append_log_line(std::string_view line) = 0;
    virtual void show_log_window() = 0;
    // Opens one more quit confirmation; its "Quit" cancels `stop`.
    virtual void show_quit_dialog(util::CancellationToken stop) = 0;
    virtual void set_menu_text(std::string_view id, std::string_view text) = 0;
    virtual void quit_main_loop() = 0;
};

// What the tick's events do outside the tray.
struct TrayActions {
    std::function<void()> open_logs_dir{};
    std::function<void()> open_web_view{};
    UploadDevicesReader upload_devices{};
    std::function<util::LocalDateTime::TimePoint()> now{};
};

// The state of the tray's one-second tick: it feeds the log viewer from the log-line channel and
// performs the queued tray events.
class TrayTick {
public:
    TrayTick(logger::LogLineReceiver lines, TrayEventReceiver events, util::CancellationToken stop,
             TrayActions actions, TrayTranslations translations, TrayView& view,
             std::shared_ptr<spdlog::logger> log);

    // One tick. Returns false, after asking the main loop to end, once the token is cancelled:
    // the timer is then to be removed.
    bool tick();

private:
    void handle(TrayEvent event);

    logger::LogLineReceiver lines_;
    TrayEventReceiver events_;
    util::CancellationToken stop_;
    TrayActions actions_;
    TrayTranslations translations_;
    TrayView& view_;
    std::shared_ptr<spdlog::logger> log_;
};

}  // namespace kestrino::service::tray
