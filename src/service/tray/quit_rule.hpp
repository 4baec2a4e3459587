#pragma once

#include "service/db/upload_device.hpp"
#include "util/error.hpp"
#include "util/local_datetime.hpp"

#include <spdlog/logger.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace kestrino::service::tray {

// A device counts as active for this long after it last sent an image or exchanged data with
// the cloud.
inline constexpr std::chrono::seconds kActivityWindow{300};

// Reads every device's upload counters from the database (blocking).
using UploadDevicesReader = std::function<util::Result<std::vector<db::UploadDevice>>()>;

enum class QuitDecision : std::uint8_t { quit_now, confirm };

// Whether a row's image time or cloud exchange time lies less than the activity window (in
// whole seconds, truncated) before `now`; a time after `now` counts as recent.
bool upload_device_active(const db::UploadDevice& row, util::LocalDateTime::TimePoint now);

// Quit at once while no device is active; ask first otherwise. Statistics that cannot be read are
// logged at ERROR and also lead to asking: quitting silently could cut off devices mid-transfer.
QuitDecision quit_decision(const UploadDevicesReader& read, util::LocalDateTime::TimePoint now,
                           spdlog::logger& log);

}  // namespace kestrino::service::tray
