#pragma once

#include "platform/rgba_image.hpp"
#include "util/error.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kestrino::platform {

// What happened on the icon itself.
struct TrayIconEvent {
    enum class Kind : std::uint8_t { button_down, button_up, double_click, pointer };
    enum class Button : std::uint8_t { none, left, middle, right, other };

    Kind kind{Kind::pointer};
    Button button{Button::none};
};

// One line of the icon's context menu: a normal item, known by an id that never changes and
// showing a text that may, or a separator.
struct TrayMenuItem {
    std::string id{};
    std::string text{};
    bool separator{false};
};

struct TrayIconOptions {
    RgbaImage image{};
    std::string tooltip{};
    std::vector<TrayMenuItem> menu{};
    // Both run on the GUI thread.
    std::function<void(std::string_view id)> on_menu{};
    std::function<void(TrayIconEvent)> on_icon{};
};

// An icon in the desktop's notification area with a context menu. Made, used and destroyed on the
// GUI thread; destroying it takes the icon away.
//
// Two kinds: a StatusNotifierItem, which current desktops host (KDE, Cinnamon, XFCE, GNOME with
// the AppIndicator extension); its host opens the menu on a click and reports no clicks of its
// own, so `on_icon` is never called. Or, where no StatusNotifierWatcher is on the session bus, an
// XEmbed icon (GtkStatusIcon), which opens the menu on a right click only and reports every
// button event to `on_icon`.
class TrayIcon {
public:
    virtual ~TrayIcon() = default;

    // Changes the text of the normal item `id`; unknown ids are ignored.
    virtual void set_menu_text(std::string_view id, std::string_view text) = 0;
    // The texts of the menu's items in order, separators as empty texts.
    virtual std::vector<std::string> menu_texts() const = 0;
    // Whether a notification area hosts the icon now (for a StatusNotifierItem: whether the
    // watcher has taken it).
    virtual bool is_embedded() const = 0;
};

// Whether a StatusNotifierWatcher is on the session bus or the display has an XEmbed tray.
// The GUI must be up.
bool tray_host_present();

// Creates a StatusNotifierItem when a StatusNotifierWatcher is on the session bus, an XEmbed icon
// otherwise. The GUI must be up on this thread. Fails when the image cannot be made into an icon
// ("Failed to create icon").
util::Result<std::unique_ptr<TrayIcon>> tray_icon_new(TrayIconOptions options);

}  // namespace kestrino::platform
