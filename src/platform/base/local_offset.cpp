/*
 * Asks the C library for the offset, positive east of Greenwich: UTC+1 gives 3600.
 */
#include "platform/base/local_offset.hpp"

#include <ctime>

namespace kestrino::platform {

std::optional<std::chrono::seconds> local_utc_offset_at(std::chrono::sys_seconds instant) {
    const auto t = static_cast<std::time_t>(instant.time_since_epoch().count());
    std::tm parts{};
    // Fails, for example, when the year does not fit into tm.
    if (localtime_r(&t, &parts) == nullptr) return std::nullopt;
    return std::chrono::seconds{parts.tm_gmtoff};
}

}  // namespace kestrino::platform
