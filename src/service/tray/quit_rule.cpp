/*
 * Decides whether a quit request goes through at once or needs the user's confirmation, from the
 * two upload times stored per device. One recent time on one device is enough to ask.
 */
#include "service/tray/quit_rule.hpp"

#include <algorithm>
#include <optional>

namespace kestrino::service::tray {

namespace {

bool recent(const std::optional<util::LocalDateTime>& when, util::LocalDateTime::TimePoint now) {
    // A time that was never recorded does not count as recent, so a device with neither time does
    // not hold up quitting.
    if (!when) return false;
    // duration_cast truncates toward zero; a negative elapsed time (a time ahead of the clock)
    // is below the window too.
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - when->instant());
    // An elapsed 299.9 s truncates to 299 and still counts; exactly 300 s does not.
    return elapsed < kActivityWindow;
}

}  // namespace

bool upload_device_active(const db::UploadDevice& row, util::LocalDateTime::TimePoint now) {
    return recent(row.last_image_received_by_kestrino, now) || recent(row.last_data_exchanged_with_tesselo, now);
}

QuitDecision quit_decision(const UploadDevicesReader& read, util::LocalDateTime::TimePoint now,
                           spdlog::logger& log) {
    auto rows = read();
    if (!rows) {
        log.error("{}", rows.error().chain());
        return QuitDecision::confirm;
    }
    // An empty table gives false, so a hub without devices quits at once.
    const bool active = std::ranges::any_of(*rows, [&](const auto& row) { return upload_device_active(row, now); });
    return active ? QuitDecision::confirm : QuitDecision::quit_now;
}

}  // namespace kestrino::service::tray
