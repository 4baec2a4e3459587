/*
 * Builds the tray menu in the order of kMenuEvents, with the label table giving the ids and the
 * translations the texts.
 */
#include "service/tray/tray_menu.hpp"

namespace kestrino::service::tray {

std::vector<platform::TrayMenuItem> tray_menu(const TrayTranslations& translations, spdlog::logger& log) {
    std::vector<platform::TrayMenuItem> items;
    for (const auto event : kMenuEvents) {
        // Tied to the event, not to a position: the separator follows Quit if the order changes.
        if (event == TrayEvent::Quit) items.push_back(platform::TrayMenuItem{.id = {}, .text = {}, .separator = true});
        auto label = tray_event_menu_label(event, log);
        // Must come before the label is moved into the item below.
        auto text = translations.translate(label);
        items.push_back(platform::TrayMenuItem{.id = std::move(label), .text = std::move(text), .separator = false});
    }
    return items;
}

}  // namespace kestrino::service::tray
