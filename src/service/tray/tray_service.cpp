/*
 * Runs the tray for as long as the hub does: a coroutine hands one pool thread to run_gui, which
 * sets up the GUI, viewer, menu and icon and then stays in the main loop. Clicks reach TrayTick
 * through the event queue, and a watch coroutine on the executor puts language changes into the
 * same queue. The tick drives the widgets through DesktopTrayView. Cancelling the shared token
 * ends both the loop and the watch.
 */
#include "service/tray/tray_service.hpp"

#include "platform/gui.hpp"
#include "platform/log_view.hpp"
#include "platform/rgba_image.hpp"
#include "platform/tray_icon.hpp"
#include "service/config/config_service.hpp"
#include "service/db/database.hpp"
#include "service/db/upload_device.hpp"
#include "service/tray/quit_dialog.hpp"
#include "service/tray/tray_event.hpp"
#include "service/tray/tray_icon_data.hpp"
#include "service/tray/tray_language_watch.hpp"
#include "service/tray/tray_menu.hpp"
#include "service/tray/tray_tick.hpp"
#include "service/tray/tray_translations.hpp"
#include "util/blocking.hpp"

#include <chrono>
#include <exception>
#include <string>
#include <utility>

namespace kestrino::service::tray {

namespace {

// A click can wait about a second for its tick, and at 16 lines a tick the viewer takes in about
// 16 log lines a second.
constexpr std::chrono::milliseconds kTickEvery{1000};
constexpr const char* kLogViewerTitle = "Kestrino Log Viewer";

// The tick's widgets on the desktop.
class DesktopTrayView final : public TrayView {
public:
    // Keeps references only, so the viewer and the icon must outlive the view; run_gui declares it
    // after both.
    DesktopTrayView(platform::LogView& viewer, platform::TrayIcon& icon) : viewer_{viewer}, icon_{icon} {}

    void append_log_line(std::string_view line) override { viewer_.append_line(line); }
    void show_log_window() override { viewer_.show(); }
    // The qualifier selects the free function; the bare name would find this member and call
    // itself without end.
    void show_quit_dialog(util::CancellationToken stop) override { tray::show_quit_dialog(std::move(stop)); }
    void set_menu_text(std::string_view id, std::string_view text) override { icon_.set_menu_text(id, text); }
    // The main loop ends when the tick returns false.
    void quit_main_loop() override {}

private:
    platform::LogView& viewer_;
    platform::TrayIcon& icon_;
};

}  // namespace

TrayService::TrayService(std::shared_ptr<config::ConfigService> config, logger::LogLineReceiver lines,
                         UploadDevicesReader upload_devices, boost::asio::any_io_executor executor,
                         boost::asio::thread_pool& blocking, std::shared_ptr<spdlog::logger> log)
    : config_{std::move(config)},
      lines_{std::move(lines)},
      upload_devices_{std::move(upload_devices)},
      executor_{std::move(executor)},
      blocking_{blocking},
      log_{std::move(log)} {}

boost::asio::awaitable<void> TrayService::run(util::CancellationToken stop) {
    // The body uses `this` on the pool thread, so the service must stay alive until the coroutine
    // has finished.
    auto body = [this, stop] { return run_gui(stop); };
    auto watch = co_await util::spawn_blocking(blocking_, std::move(body), "tray");
    // Empty when set-up failed before the watch was started. The join needs a co_await, which
    // run_gui, a plain function, cannot do, so the handle is passed out to here.
    if (watch) co_await watch->join();
}

// The locals are destroyed in reverse order: tick, view, icon, viewer and at last the GuiThread.
// Keep that order when adding one, so that widgets go before the GUI they belong to.
std::optional<util::JoinHandle<void>> TrayService::run_gui(const util::CancellationToken& stop) {
    auto& log = *log_;
    auto gui = platform::GuiThread::start();
    if (!gui) {
        log.error("Failed to initialize GTK: {}", gui.error().message());
        return std::nullopt;
    }

    auto [sender, receiver] = make_tray_event_queue();
    platform::LogView viewer{platform::LogViewOptions{.title = kLogViewerTitle, .max_lines = kLogViewerMaxLines}};

    // The lambdas below hold this copy of the pointer, so they share ownership of the config
    // service and do not depend on `this`.
    auto config = config_;
    TrayTranslations translations{[config] { return config->config_translation_path(); }};
    // Loaded before the menu is built, or its items would show untranslated labels until the next
    // language change.
    translations.load(log);
    auto menu = tray_menu(translations, log);

    auto image = platform::decode_png_rgba(tray_icon_png());
    // This failure and that of the icon return before the watch is spawned, so neither leaves a
    // coroutine without a handle to join.
    if (!image) {
        log.critical("Failed to decode PNG");
        return std::nullopt;
    }
    if (!platform::tray_host_present()) log.warn("No system tray found, the tray icon is not shown");
    auto icon = platform::tray_icon_new(platform::TrayIconOptions{
        .image = std::move(*image),
        .tooltip = "Kestrino",
        .menu = std::move(menu),
        // Init-captures: clang 14 cannot capture a structured binding by name.
        .on_menu = [sender = sender, log = log_](std::string_view id) { tray_event_from_menu_id(sender, id, *log); },
        .on_icon = [sender = sender, log = log_](platform::TrayIconEvent event) {
            tray_icon_event_handler(sender, event, *log);
        },
    });
    if (!icon) {
        log.critical("{}", icon.error().chain());
        return std::nullopt;
    }

    DesktopTrayView view{viewer, **icon};
    // The tick takes over the receiver, so the queue closes when the tick is destroyed on return.
    // A language change sent after that is reported as closed, and the watch drops it.
    TrayTick tick{std::move(lines_), std::move(receiver), stop,
                  TrayActions{
                      .open_logs_dir = [config] { config->open_logs_dir(); },
                      .open_web_view = [config] { config->open_web_view(); },
                      .upload_devices = upload_devices_,
                      .now = [] { return util::LocalDateTime::now().instant(); },
                  },
                  std::move(translations), view, log_};
    auto watch = util::spawn(executor_, tray_language_watch(sender, stop, config->language_notify()));

    (*gui)->run(kTickEvery, [&] {
        try {
            return tick.tick();
        } catch (const std::exception& e) {
            // Returning false ends the loop but does not cancel `stop`: the watch, and with it
            // run(), goes on until the token is cancelled elsewhere.
            log.error("Tray tick failed: {}", e.what());
            return false;
        }
    });

    log.info("Tray service stopped");
    // A dialog stays open after its "Quit" is pressed, so some may be left here; they have to go
    // while the GuiThread still exists.
    destroy_quit_dialogs();
    return watch;
}

// The returned reader shares ownership of the database, which therefore lives at least as long as
// the reader or a copy of it.
UploadDevicesReader upload_devices_of(std::shared_ptr<db::Database> db) {
    return [database = std::move(db)] { return db::upload_device_get_all(*database); };
}

}  // namespace kestrino::service::tray
