// The tray icon as a StatusNotifierItem (libayatana-appindicator): what current desktops host.
#include "platform/tray_menu_gtk.hpp"

#include <glib/gstdio.h>
#include <libayatana-appindicator/app-indicator.h>

#include <memory>
#include <string>
#include <utility>

namespace kestrino::platform::detail {

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kIconName = "kestrino";

// An indicator without the library's own fallback: that one is a status icon whose left click
// opens the menu. Without a watcher the icon waits until one comes back, as it does when the panel
// restarts.
struct PlainIndicator {
    AppIndicator parent;
};
struct PlainIndicatorClass {
    AppIndicatorClass parent_class;
};

G_DEFINE_TYPE(PlainIndicator, plain_indicator, APP_INDICATOR_TYPE)

void plain_indicator_class_init(PlainIndicatorClass* klass) {
    auto* indicator_class = reinterpret_cast<AppIndicatorClass*>(klass);
    indicator_class->fallback = nullptr;
    indicator_class->unfallback = nullptr;
}

void plain_indicator_init(PlainIndicator* /*self*/) {}

class StatusNotifierItem final : public TrayIcon {
public:
    explicit StatusNotifierItem(TrayIconOptions options) : menu_{options.menu, std::move(options.on_menu)} {}

    ~StatusNotifierItem() override {
        // Going passive tells the host to take the icon away, before the object leaves the bus.
        if (indicator_ != nullptr) {
            app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
            g_object_unref(indicator_);
        }
        if (!icon_dir_.empty()) {
            g_remove((icon_dir_ + "/" + kIconName + ".png").c_str());
            g_rmdir(icon_dir_.c_str());
        }
    }

    util::Result<void> build(const TrayIconOptions& options) {
        // The item names its icon by a file in a folder of its own; hosts read the file.
        GdkPixbuf* pixbuf = pixbuf_of(options.image);
        if (pixbuf == nullptr) return util::Error{"Failed to create icon"};
        gchar* dir = g_dir_make_tmp("kestrino-tray-XXXXXX", nullptr);
        if (dir == nullptr) {
            g_object_unref(pixbuf);
            return util::Error{"Failed to create icon"};
        }
        icon_dir_ = dir;
        g_free(dir);
        const std::string file = icon_dir_ + "/" + kIconName + ".png";
        const gboolean saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", nullptr, nullptr);
        g_object_unref(pixbuf);
        if (saved == FALSE) return util::Error{"Failed to create icon"};

        indicator_ = APP_INDICATOR(g_object_new(plain_indicator_get_type(), "id", "kestrino", "category",
                                                "ApplicationStatus", "icon-name", kIconName, "icon-theme-path",
                                                icon_dir_.c_str(), nullptr));
        if (indicator_ == nullptr) return util::Error{"Failed to create tray icon"};
        app_indicator_set_title(indicator_, options.tooltip.c_str());
        app_indicator_set_menu(indicator_, menu_.menu());
        app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
        return {};
    }

    void set_menu_text(std::string_view id, std::string_view text) override { menu_.set_text(id, text); }
    std::vector<std::string> menu_texts() const override { return menu_.texts(); }
    bool is_embedded() const override {
        gboolean connected = FALSE;
        if (indicator_ != nullptr) g_object_get(indicator_, "connected", &connected, nullptr);
        return connected != FALSE;
    }

private:
    GtkTrayMenu menu_;
    AppIndicator* indicator_{nullptr};
    std::string icon_dir_;
};

}  // namespace

bool status_notifier_watcher_present() {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) return false;
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner",
                                                  g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(b)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    g_object_unref(bus);
    if (reply == nullptr) return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned != FALSE;
}

util::Result<std::unique_ptr<TrayIcon>> status_notifier_item_new(TrayIconOptions options) {
    auto icon = std::make_unique<StatusNotifierItem>(options);
    if (auto built = icon->build(options); !built) return built.error();
    return std::unique_ptr<TrayIcon>{std::move(icon)};
}

}  // namespace kestrino::platform::detail
