#pragma once

#include "service/status/app_status.hpp"

#include <optional>
#include <vector>

namespace kestrino::service::web {

// The change message from one snapshot to the next: each part present exactly when it differs,
// holding the new value; the devices as added, removed and updated records (never "list").
status::AppStatus app_status_changes(const status::StatusSnapshot& previous, const status::StatusSnapshot& next);

// The same message as a writer of its JSON text, the records left in the snapshots, which must
// outlive it.
status::StatusTextWriter app_status_changes_writer(const status::StatusSnapshot& previous,
                                                   const status::StatusSnapshot& next);

// The device change set of two id-ordered lists; all three lists absent when nothing changed.
status::DeviceDiff device_changes(const std::vector<status::DeviceRecord>& previous,
                                  const std::vector<status::DeviceRecord>& next);

}  // namespace kestrino::service::web
