/*
 * Builds a GTK menu from a list of items, converts RGBA pixels to a GdkPixbuf and chooses which
 * kind of tray icon to create. GtkTrayMenu keeps each id beside its widget: set_text goes from id
 * to widget, and on_activate from widget back to id before calling the handler. tray_icon_new
 * prefers the status notifier whenever its watcher is present.
 */
#include "platform/tray_icon.hpp"

#include "platform/tray_menu_gtk.hpp"

#include <exception>
#include <utility>

namespace kestrino::platform {

namespace detail {

GtkTrayMenu::GtkTrayMenu(const std::vector<TrayMenuItem>& items, std::function<void(std::string_view id)> on_menu)
    : on_menu_{std::move(on_menu)} {
    menu_ = gtk_menu_new();
    // A new menu carries a floating reference; sinking it makes it ours, to be released by the
    // destructor's unref.
    g_object_ref_sink(menu_);
    for (const auto& entry : items) {
        GtkWidget* widget =
            entry.separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(entry.text.c_str());
        gtk_menu_shell_append(GTK_MENU_SHELL(menu_), widget);
        items_.push_back(Item{.id = entry.id, .separator = entry.separator, .widget = widget});
    }
    for (auto& item : items_) {
        if (!item.separator) g_signal_connect(item.widget, "activate", G_CALLBACK(on_activate), this);
    }
    gtk_widget_show_all(menu_);
}

GtkTrayMenu::~GtkTrayMenu() {
    // The handlers carry `this` as their data, so they are disconnected before the widgets are
    // torn down.
    for (auto& item : items_) g_signal_handlers_disconnect_by_data(item.widget, this);
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
}

void GtkTrayMenu::set_text(std::string_view id, std::string_view text) {
    for (auto& item : items_) {
        if (!item.separator && item.id == id)
            gtk_menu_item_set_label(GTK_MENU_ITEM(item.widget), std::string{text}.c_str());
    }
}

std::vector<std::string> GtkTrayMenu::texts() const {
    std::vector<std::string> out;
    // A separator yields an empty string, so positions match the constructor's items.
    for (const auto& item : items_)
        out.emplace_back(item.separator ? "" : gtk_menu_item_get_label(GTK_MENU_ITEM(item.widget)));
    return out;
}

void GtkTrayMenu::on_activate(GtkMenuItem* widget, gpointer self_ptr) {
    // A C callback: no exception may leave it.
    auto* self = static_cast<GtkTrayMenu*>(self_ptr);
    try {
        for (const auto& item : self->items_) {
            if (item.widget == GTK_WIDGET(widget) && self->on_menu_) self->on_menu_(item.id);
        }
    } catch (const std::exception& e) {
        g_warning("tray menu handler failed: %s", e.what());
    }
}

GdkPixbuf* pixbuf_of(const RgbaImage& img) {
    // The size must match exactly, as GdkPixbuf reads by the given dimensions: 2 by 2 needs 16
    // bytes.
    if (img.width == 0 || img.height == 0 || img.width > 4096 || img.height > 4096 ||
        img.pixels.size() != static_cast<std::size_t>(img.width) * img.height * 4)
        return nullptr;
    // g_bytes_new copies the pixels, so the pixbuf does not depend on `img`; it holds its own
    // reference to the bytes.
    GBytes* bytes = g_bytes_new(img.pixels.data(), img.pixels.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(img.width),
                                                  static_cast<int>(img.height), static_cast<int>(img.width) * 4);
    g_bytes_unref(bytes);
    return pixbuf;
}

}  // namespace detail

bool tray_host_present() { return detail::status_notifier_watcher_present() || detail::xembed_tray_present(); }

util::Result<std::unique_ptr<TrayIcon>> tray_icon_new(TrayIconOptions options) {
    if (detail::status_notifier_watcher_present()) return detail::status_notifier_item_new(std::move(options));
    return detail::status_icon_new(std::move(options));
}

}  // namespace kestrino::platform
