// The tray icon's context menu on GTK, shared by both kinds of tray icon. Private to platform.
#pragma once

#include "platform/tray_icon.hpp"

#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrino::platform::detail {

class GtkTrayMenu {
public:
    GtkTrayMenu(const std::vector<TrayMenuItem>& items, std::function<void(std::string_view id)> on_menu);
    ~GtkTrayMenu();
    GtkTrayMenu(const GtkTrayMenu&) = delete;
    GtkTrayMenu& operator=(const GtkTrayMenu&) = delete;

    GtkMenu* menu() const { return GTK_MENU(menu_); }
    void set_text(std::string_view id, std::string_view text);
    std::vector<std::string> texts() const;

private:
    struct Item {
        std::string id;
        bool separator;
        GtkWidget* widget;
    };

    static void on_activate(GtkMenuItem* widget, gpointer self);

    std::function<void(std::string_view)> on_menu_;
    GtkWidget* menu_{nullptr};
    std::vector<Item> items_;
};

// The image as a pixbuf (a new reference), or null when it cannot be one.
GdkPixbuf* pixbuf_of(const RgbaImage& image);

// The two kinds of icon; tray_icon_new chooses.
util::Result<std::unique_ptr<TrayIcon>> status_icon_new(TrayIconOptions options);
util::Result<std::unique_ptr<TrayIcon>> status_notifier_item_new(TrayIconOptions options);
bool status_notifier_watcher_present();
bool xembed_tray_present();

}  // namespace kestrino::platform::detail
