#pragma once

#include "service/status/app_status.hpp"

namespace kestrino::service::web {

// The change message from one snapshot to the next: each part present exactly when it differs,
// holding the new value; the devices as added, removed and updated records (never "list").
status::AppStatus app_status_changes(const status::StatusSnapshot& previous, const status::StatusSnapshot& next);

// The device change set of two id-ordered lists; all three lists absent when nothing changed.
status::DeviceDiff device_changes(const std::vector<device::Device>& previous,
                                  const std::vector<device::Device>& next);

}  // namespace kestrino::service::web
