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
    // Both run on the thread that runs the GTK main loop.
    std::function<void(std::string_view id)> on_menu{};
    std::function<void(TrayIconEvent)> on_icon{};
};

// An icon in the desktop's notification area with a context menu that opens on a right click
// only. Made, used and destroyed on the GTK thread; destroying it takes the icon away.
class TrayIcon {
public:
    virtual ~TrayIcon() = default;

    // Changes the text of the normal item `id`; unknown ids are ignored.
    virtual void set_menu_text(std::string_view id, std::string_view text) = 0;
    // The texts of the menu's items in order, separators as empty texts.
    virtual std::vector<std::string> menu_texts() const = 0;
    // Whether a notification area hosts the icon now.
    virtual bool is_embedded() const = 0;
};

// Whether the display has a notification area that can host an icon at all. GTK must be up.
bool tray_host_present();

// Creates the icon on an XEmbed system tray (GtkStatusIcon). GTK must be up on this thread.
// Fails when the image cannot be made into an icon ("Failed to create icon").
util::Result<std::unique_ptr<TrayIcon>> tray_icon_new(TrayIconOptions options);

}  // namespace kestrino::platform
