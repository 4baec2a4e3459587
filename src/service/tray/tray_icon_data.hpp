#pragma once

#include <cstddef>
#include <span>

namespace kestrino::service::tray {

// The hub's tray icon: a 48×48 RGBA PNG file built into the program.
std::span<const std::byte> tray_icon_png();

}  // namespace kestrino::service::tray
