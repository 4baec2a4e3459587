#pragma once

#include "platform/tray_icon.hpp"
#include "service/tray/tray_event.hpp"
#include "service/tray/tray_translations.hpp"

#include <spdlog/logger.h>

#include <array>
#include <vector>

namespace kestrino::service::tray {

// The normal items of the tray menu, in menu order; a separator stands before the last.
inline constexpr std::array<TrayEvent, 4> kMenuEvents{TrayEvent::ShowView, TrayEvent::ShowLogWindow,
                                                      TrayEvent::ShowLogFolder, TrayEvent::Quit};

// The tray menu: each item's id is its untranslated label, its text the translation.
std::vector<platform::TrayMenuItem> tray_menu(const TrayTranslations& translations, spdlog::logger& log);

}  // namespace kestrino::service::tray
