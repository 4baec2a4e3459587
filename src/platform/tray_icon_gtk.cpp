// The tray icon on GTK 3: a GtkStatusIcon, which embeds itself in an XEmbed system tray and,
// unlike indicator-style icons, reports which mouse button was used.
#include "platform/tray_icon.hpp"

// GtkStatusIcon is deprecated in GTK 3 but remains the one GTK way to an XEmbed tray icon that
// tells left from right clicks.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <X11/Xlib.h>

#include <exception>
#include <string>
#include <utility>

namespace kestrino::platform {

namespace {

TrayIconEvent::Button button_of(guint button) {
    switch (button) {
        case 1: return TrayIconEvent::Button::left;
        case 2: return TrayIconEvent::Button::middle;
        case 3: return TrayIconEvent::Button::right;
        default: return TrayIconEvent::Button::other;
    }
}

TrayIconEvent event_of(const GdkEventButton& e) {
    TrayIconEvent out{.kind = TrayIconEvent::Kind::pointer, .button = button_of(e.button)};
    switch (e.type) {
        case GDK_BUTTON_PRESS: out.kind = TrayIconEvent::Kind::button_down; break;
        case GDK_BUTTON_RELEASE: out.kind = TrayIconEvent::Kind::button_up; break;
        case GDK_2BUTTON_PRESS:
        case GDK_3BUTTON_PRESS: out.kind = TrayIconEvent::Kind::double_click; break;
        default: break;
    }
    return out;
}

class GtkTrayIcon final : public TrayIcon {
public:
    explicit GtkTrayIcon(TrayIconOptions options)
        : on_menu_{std::move(options.on_menu)}, on_icon_{std::move(options.on_icon)} {}

    ~GtkTrayIcon() override {
        if (icon_ != nullptr) {
            g_signal_handlers_disconnect_by_data(icon_, this);
            gtk_status_icon_set_visible(icon_, FALSE);
            g_object_unref(icon_);
        }
        for (auto& item : items_) g_signal_handlers_disconnect_by_data(item.widget, this);
        if (menu_ != nullptr) {
            gtk_widget_destroy(menu_);
            g_object_unref(menu_);
        }
    }

    util::Result<void> build(const TrayIconOptions& options) {
        const auto& img = options.image;
        if (img.width == 0 || img.height == 0 || img.width > 4096 || img.height > 4096 ||
            img.pixels.size() != static_cast<std::size_t>(img.width) * img.height * 4)
            return util::Error{"Failed to create icon"};
        GBytes* bytes = g_bytes_new(img.pixels.data(), img.pixels.size());
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(img.width),
                                                      static_cast<int>(img.height), static_cast<int>(img.width) * 4);
        g_bytes_unref(bytes);
        if (pixbuf == nullptr) return util::Error{"Failed to create icon"};

        menu_ = gtk_menu_new();
        g_object_ref_sink(menu_);
        for (const auto& entry : options.menu) {
            GtkWidget* widget = entry.separator ? gtk_separator_menu_item_new()
                                                : gtk_menu_item_new_with_label(entry.text.c_str());
            gtk_menu_shell_append(GTK_MENU_SHELL(menu_), widget);
            items_.push_back(Item{.id = entry.id, .separator = entry.separator, .widget = widget});
        }
        for (auto& item : items_) {
            if (!item.separator) g_signal_connect(item.widget, "activate", G_CALLBACK(on_item_activate), this);
        }
        gtk_widget_show_all(menu_);

        icon_ = gtk_status_icon_new_from_pixbuf(pixbuf);
        g_object_unref(pixbuf);
        if (icon_ == nullptr) return util::Error{"Failed to create tray icon"};
        gtk_status_icon_set_name(icon_, "kestrino");
        gtk_status_icon_set_title(icon_, options.tooltip.c_str());
        gtk_status_icon_set_tooltip_text(icon_, options.tooltip.c_str());
        g_signal_connect(icon_, "button-press-event", G_CALLBACK(on_button), this);
        g_signal_connect(icon_, "button-release-event", G_CALLBACK(on_button), this);
        // The menu opens on the context-menu click only; a left click is reported, nothing more.
        g_signal_connect(icon_, "popup-menu", G_CALLBACK(on_popup_menu), this);
        gtk_status_icon_set_visible(icon_, TRUE);
        return {};
    }

    void set_menu_text(std::string_view id, std::string_view text) override {
        for (auto& item : items_) {
            if (!item.separator && item.id == id)
                gtk_menu_item_set_label(GTK_MENU_ITEM(item.widget), std::string{text}.c_str());
        }
    }

    std::vector<std::string> menu_texts() const override {
        std::vector<std::string> out;
        for (const auto& item : items_)
            out.emplace_back(item.separator ? "" : gtk_menu_item_get_label(GTK_MENU_ITEM(item.widget)));
        return out;
    }

    bool is_embedded() const override { return icon_ != nullptr && gtk_status_icon_is_embedded(icon_) != FALSE; }

private:
    struct Item {
        std::string id;
        bool separator;
        GtkWidget* widget;
    };

    // C callbacks: no exception may leave them.
    static void on_item_activate(GtkMenuItem* widget, gpointer self_ptr) {
        auto* self = static_cast<GtkTrayIcon*>(self_ptr);
        try {
            for (const auto& item : self->items_) {
                if (item.widget == GTK_WIDGET(widget) && self->on_menu_) self->on_menu_(item.id);
            }
        } catch (const std::exception& e) {
            g_warning("tray menu handler failed: %s", e.what());
        }
    }

    static gboolean on_button(GtkStatusIcon* /*icon*/, GdkEventButton* event, gpointer self_ptr) {
        auto* self = static_cast<GtkTrayIcon*>(self_ptr);
        try {
            if (self->on_icon_) self->on_icon_(event_of(*event));
        } catch (const std::exception& e) {
            g_warning("tray icon handler failed: %s", e.what());
        }
        return FALSE;
    }

    static void on_popup_menu(GtkStatusIcon* icon, guint button, guint activate_time, gpointer self_ptr) {
        auto* self = static_cast<GtkTrayIcon*>(self_ptr);
        gtk_menu_popup(GTK_MENU(self->menu_), nullptr, nullptr, gtk_status_icon_position_menu, icon, button,
                       activate_time);
    }

    std::function<void(std::string_view)> on_menu_;
    std::function<void(TrayIconEvent)> on_icon_;
    GtkStatusIcon* icon_{nullptr};
    GtkWidget* menu_{nullptr};
    std::vector<Item> items_;
};

}  // namespace

bool tray_host_present() {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;
    Display* x = GDK_DISPLAY_XDISPLAY(display);
    const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x));
    const Atom selection = XInternAtom(x, name.c_str(), False);
    return XGetSelectionOwner(x, selection) != None;
}

util::Result<std::unique_ptr<TrayIcon>> tray_icon_new(TrayIconOptions options) {
    auto icon = std::make_unique<GtkTrayIcon>(options);
    if (auto built = icon->build(options); !built) return built.error();
    return std::unique_ptr<TrayIcon>{std::move(icon)};
}

}  // namespace kestrino::platform

#pragma GCC diagnostic pop
