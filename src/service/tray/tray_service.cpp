#include "service/tray/tray_service.hpp"

#include "platform/rgba_image.hpp"
#include "platform/tray_icon.hpp"
#include "service/config/config_service.hpp"
#include "service/db/database.hpp"
#include "service/db/upload_device.hpp"
#include "service/tray/log_window.hpp"
#include "service/tray/quit_dialog.hpp"
#include "service/tray/tray_event.hpp"
#include "service/tray/tray_icon_data.hpp"
#include "service/tray/tray_language_watch.hpp"
#include "service/tray/tray_menu.hpp"
#include "service/tray/tray_tick.hpp"
#include "service/tray/tray_translations.hpp"
#include "util/task.hpp"

#include <gtk/gtk.h>

#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace kestrino::service::tray {

namespace {

constexpr guint kTickMillis = 1000;

// The tick's widgets on GTK.
class GtkTrayView final : public TrayView {
public:
    GtkTrayView(LogWindow& window, platform::TrayIcon& icon) : window_{window}, icon_{icon} {}

    void append_log_line(std::string_view line) override { window_.append_line(line); }
    void show_log_window() override { window_.show(); }
    void show_quit_dialog(util::CancellationToken stop) override { tray::show_quit_dialog(std::move(stop)); }
    void set_menu_text(std::string_view id, std::string_view text) override { icon_.set_menu_text(id, text); }
    void quit_main_loop() override {
        if (gtk_main_level() > 0) gtk_main_quit();
    }

private:
    LogWindow& window_;
    platform::TrayIcon& icon_;
};

struct TickSource {
    TrayTick tick;
    bool* attached;  // cleared when GLib drops the source, so the thread knows not to remove it
    spdlog::logger* log;
};

gboolean tray_tick(gpointer data) {
    auto* source = static_cast<TickSource*>(data);
    try {
        return source->tick.tick() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
    } catch (const std::exception& e) {
        // No exception may cross GLib's frames; a tick that cannot run ends the main loop.
        source->log->error("Tray tick failed: {}", e.what());
        if (gtk_main_level() > 0) gtk_main_quit();
        return G_SOURCE_REMOVE;
    }
}

void tray_tick_state_free(gpointer data) {
    auto* source = static_cast<TickSource*>(data);
    *source->attached = false;
    delete source;
}

std::optional<std::string> start_gtk() {
    // The icon needs an XEmbed tray, which only X11 offers. GDK drops an earlier setting without
    // freeing it, so a second start in the same process sets nothing.
    static std::once_flag backends;
    std::call_once(backends, [] { gdk_set_allowed_backends("x11"); });
    // GTK would otherwise switch the whole process to the user's locale from this thread, while
    // other threads format and parse numbers.
    gtk_disable_setlocale();
    if (gtk_init_check(nullptr, nullptr) == FALSE) return "Failed to initialize GTK";
    if (g_main_context_acquire(g_main_context_default()) == FALSE) return "Failed to acquire default main context";
    return std::nullopt;
}

}  // namespace

void tray_main(TrayInputs inputs) {
    auto& log = *inputs.log;
    if (auto failed = start_gtk()) {
        log.error("Failed to initialize GTK: {}", *failed);
        return;
    }

    auto [sender, receiver] = make_tray_event_queue();
    {
        LogWindow window;

        auto config = inputs.config;
        TrayTranslations translations{[config] { return config->config_translation_path(); }};
        translations.load(log);
        auto menu = tray_menu(translations, log);

        auto image = platform::decode_png_rgba(tray_icon_png());
        if (!image) {
            log.critical("Failed to decode PNG");
            g_main_context_release(g_main_context_default());
            return;
        }
        if (!platform::tray_host_present()) log.warn("No system tray found, the tray icon is not shown");
        auto log_handle = inputs.log;
        auto icon = platform::tray_icon_new(platform::TrayIconOptions{
            .image = std::move(*image),
            .tooltip = "Kestrino",
            .menu = std::move(menu),
            // Init-captures: clang 14 cannot capture a structured binding by name.
            .on_menu = [sender = sender, log_handle](std::string_view id) {
                tray_event_from_menu_id(sender, id, *log_handle);
            },
            .on_icon = [sender = sender, log_handle](platform::TrayIconEvent event) {
                tray_icon_event_handler(sender, event, *log_handle);
            },
        });
        if (!icon) {
            log.critical("{}", icon.error().chain());
            g_main_context_release(g_main_context_default());
            return;
        }

        GtkTrayView view{window, **icon};
        bool tick_attached = true;
        auto* source = new TickSource{
            .tick = TrayTick{std::move(inputs.lines), std::move(receiver), inputs.stop,
                             TrayActions{
                                 .open_logs_dir = [config] { config->open_logs_dir(); },
                                 .open_web_view = [config] { config->open_web_view(); },
                                 .upload_devices = std::move(inputs.upload_devices),
                                 .now = [] { return util::LocalDateTime::now().instant(); },
                             },
                             std::move(translations), view, inputs.log},
            .attached = &tick_attached,
            .log = inputs.log.get(),
        };
        const guint tick_id =
            g_timeout_add_full(G_PRIORITY_DEFAULT, kTickMillis, tray_tick, source, tray_tick_state_free);

        util::spawn(inputs.executor, tray_language_watch(sender, inputs.stop, config->language_notify()));

        gtk_main();

        log.info("Tray service stopped");
        if (tick_attached) g_source_remove(tick_id);
        destroy_quit_dialogs();
        icon->reset();
    }
    // Nobody runs the main loop from here on: hand the removals to the display server now, so
    // that the icon and the windows go at once rather than when the process ends.
    // Bounded, so that a source that is always ready cannot hold the thread.
    for (int i = 0; i < 100 && g_main_context_iteration(nullptr, FALSE) != FALSE; ++i) {
    }
    gdk_display_flush(gdk_display_get_default());
    g_main_context_release(g_main_context_default());
}

void tray_run(std::shared_ptr<config::ConfigService> config, logger::LogLineReceiver lines,
              std::shared_ptr<db::Database> db, util::CancellationToken stop,
              boost::asio::any_io_executor executor, std::shared_ptr<spdlog::logger> log) {
    UploadDevicesReader read = [database = std::move(db)]() -> util::Result<std::vector<db::UploadDevice>> {
        try {
            return db::upload_device_get_all(*database);
        } catch (const std::exception& e) {
            return util::Error{e.what()};
        }
    };
    tray_main(TrayInputs{
        .config = std::move(config),
        .lines = std::move(lines),
        .upload_devices = std::move(read),
        .stop = std::move(stop),
        .executor = std::move(executor),
        .log = std::move(log),
    });
}

}  // namespace kestrino::service::tray
