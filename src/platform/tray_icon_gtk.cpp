// The tray icon on an XEmbed system tray: a GtkStatusIcon, which, unlike indicator-style icons,
// reports which mouse button was used.
#include "platform/tray_menu_gtk.hpp"

// GtkStatusIcon is deprecated in GTK 3 but remains the one GTK way to an XEmbed tray icon that
// tells left from right clicks.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <gdk/gdkx.h>
#include <X11/Xlib.h>

#include <exception>
#include <memory>
#include <string>
#include <utility>

namespace kestrino::platform::detail {

namespace {

// GDK numbers the left, middle and right buttons 1, 2 and 3. Higher numbers, such as 8 for a thumb
// button, become `other`, so `none` never comes from here.
TrayIconEvent::Button button_of(guint button) {
    switch (button) {
        case 1: return TrayIconEvent::Button::left;
        case 2: return TrayIconEvent::Button::middle;
        case 3: return TrayIconEvent::Button::right;
        default: return TrayIconEvent::Button::other;
    }
}

// GDK follows the second press of a double click with an extra GDK_2BUTTON_PRESS, so the handler
// sees button_down, button_up, button_down, double_click, button_up. A triple click's third press
// adds another double_click in the same way.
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

class StatusIcon final : public TrayIcon {
public:
    explicit StatusIcon(TrayIconOptions options)
        : menu_{options.menu, std::move(options.on_menu)}, on_icon_{std::move(options.on_icon)} {}

    // icon_ is still null when build() failed before making it. The handlers carry a raw `this`,
    // so they go first: another reference could keep the GtkStatusIcon alive longer than this
    // object. menu_ is destroyed after this body, when no popup can reach it.
    ~StatusIcon() override {
        if (icon_ == nullptr) return;
        g_signal_handlers_disconnect_by_data(icon_, this);
        gtk_status_icon_set_visible(icon_, FALSE);
        g_object_unref(icon_);
    }

    util::Result<void> build(const TrayIconOptions& options) {
        GdkPixbuf* pixbuf = pixbuf_of(options.image);
        if (pixbuf == nullptr) return util::Error{"Failed to create icon"};
        icon_ = gtk_status_icon_new_from_pixbuf(pixbuf);
        // The status icon holds its own reference to the pixbuf, so ours is dropped before the
        // null check and neither outcome leaks it.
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

    void set_menu_text(std::string_view id, std::string_view text) override { menu_.set_text(id, text); }
    std::vector<std::string> menu_texts() const override { return menu_.texts(); }
    bool is_embedded() const override { return icon_ != nullptr && gtk_status_icon_is_embedded(icon_) != FALSE; }

private:
    // C callbacks: no exception may leave them.
    static gboolean on_button(GtkStatusIcon* /*icon*/, GdkEventButton* event, gpointer self_ptr) {
        auto* self = static_cast<StatusIcon*>(self_ptr);
        try {
            if (self->on_icon_) self->on_icon_(event_of(*event));
        } catch (const std::exception& e) {
            g_warning("tray icon handler failed: %s", e.what());
        }
        // FALSE lets GTK carry on with its own handling of the press, which emits popup-menu for a
        // context-menu click; TRUE would keep the menu shut.
        return FALSE;
    }

    static void on_popup_menu(GtkStatusIcon* icon, guint button, guint activate_time, gpointer self_ptr) {
        auto* self = static_cast<StatusIcon*>(self_ptr);
        // GTK passes `icon` to gtk_status_icon_position_menu, which places the menu at the icon.
        gtk_menu_popup(self->menu_.menu(), nullptr, nullptr, gtk_status_icon_position_menu, icon, button,
                       activate_time);
    }

    GtkTrayMenu menu_;
    std::function<void(TrayIconEvent)> on_icon_;
    GtkStatusIcon* icon_{nullptr};
};

}  // namespace

bool xembed_tray_present() {
    GdkDisplay* display = gdk_display_get_default();
    // On another GDK backend, such as Wayland, there is no X display behind the GdkDisplay, so the
    // cast below would be invalid.
    if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;
    Display* x = GDK_DISPLAY_XDISPLAY(display);
    // A tray announces itself by owning a selection named after its screen, _NET_SYSTEM_TRAY_S0
    // for screen 0. Passing False makes the atom if it does not exist yet; it then has no owner.
    const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x));
    const Atom selection = XInternAtom(x, name.c_str(), False);
    return XGetSelectionOwner(x, selection) != None;
}

util::Result<std::unique_ptr<TrayIcon>> status_icon_new(TrayIconOptions options) {
    // The constructor works on a copy, so `options` still holds the image and tooltip for build().
    auto icon = std::make_unique<StatusIcon>(options);
    if (auto built = icon->build(options); !built) return built.error();
    return std::unique_ptr<TrayIcon>{std::move(icon)};
}

}  // namespace kestrino::platform::detail

#pragma GCC diagnostic pop
