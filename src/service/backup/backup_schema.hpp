#pragma once

#include "service/web/openapi/schema.hpp"

namespace kestrino::service::backup {

// The API document's schema of BackupServiceStatus; it refers to the components "BackupStatus",
// "BackupOperation" and "BackupInfo".
web::openapi::Schema backup_service_status_schema();

// Appends "BackupStatus", "BackupOperation", "BackupInfo" and "OwnedDeviceKey" (which BackupInfo
// refers to), in this order.
void backup_component_schemas(web::openapi::NamedSchemas& schemas);

// The schema of the export route's body; it refers to no other component.
web::openapi::Schema backup_export_options_schema();

}  // namespace kestrino::service::backup
