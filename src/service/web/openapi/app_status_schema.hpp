#pragma once

#include "schema/schema.hpp"

namespace kestrino::service::web::openapi {

using schema::NamedSchemas;
using schema::Required;
using schema::Schema;

// The status record of GET /app, written in place: twelve optional properties, nine of which
// admit null.
Schema app_status_schema();

// Appends the components that the status schema refers to, each followed later by those that it
// refers to in turn: Theme, AutoScannerStatus, NicInfo, DeviceDiff, StorageServiceStatus,
// BackupServiceStatus, TesseloServiceStatus, AppNotification, ProtocolState, then NicAddress,
// Device (once per list of DeviceDiff) with its parts, the backup parts and TesseloConnection.
void app_status_schemas(NamedSchemas& schemas);

// The device part of the status: four optional, nullable lists of Device.
Schema device_diff_schema();

}  // namespace kestrino::service::web::openapi
