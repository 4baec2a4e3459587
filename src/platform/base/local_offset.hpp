#pragma once

#include <chrono>
#include <optional>

namespace kestrino::platform {

// The local time zone's offset from UTC at `instant` (daylight saving included), as the system's
// time-zone settings give it; nullopt when the system cannot tell.
std::optional<std::chrono::seconds> local_utc_offset_at(std::chrono::sys_seconds instant);

}  // namespace kestrino::platform
