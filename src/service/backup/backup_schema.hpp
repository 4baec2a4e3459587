#pragma once

#include "schema/schema.hpp"

namespace kestrino::service::backup {

// The API document's schema of BackupServiceStatus; it refers to the components "BackupStatus",
// "BackupOperation" and "BackupInfo".
schema::Schema backup_service_status_schema();

// Appends "BackupStatus", "BackupOperation", "BackupInfo" and "OwnedDeviceKey" (which BackupInfo
// refers to), in this order.
void backup_component_schemas(schema::NamedSchemas& schemas);

// The schema of the export route's body; it refers to no other component.
schema::Schema backup_export_options_schema();

}  // namespace kestrino::service::backup
