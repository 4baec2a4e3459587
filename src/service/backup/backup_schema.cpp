/*
 * Describes the backup status, its component types and the export options as schema objects for
 * the API document. The status refers to its components by name, so the document has to hold what
 * backup_component_schemas appends as well.
 */
#include "service/backup/backup_schema.hpp"

namespace kestrino::service::backup {

using schema::Required;
using schema::Schema;

Schema backup_service_status_schema() {
    // "info" is left out of the JSON while there is none; null is admitted as well.
    return Schema::object()
        .property("status", Schema::ref("BackupStatus"), Required::yes)
        .property("operation", Schema::ref("BackupOperation"), Required::yes)
        .property("details", Schema::string(), Required::yes)
        .property("info", Schema::one_of({Schema::null(), Schema::ref("BackupInfo")}), Required::no);
}

// The names given here must equal the strings passed to Schema::ref, as nothing in this code ties
// the two together.
void backup_component_schemas(schema::NamedSchemas& schemas) {
    schemas.push_back({"BackupStatus", Schema::string_enum({"Stopped", "Running", "Error", "Complete"})});
    schemas.push_back({"BackupOperation", Schema::string_enum({"None", "Export", "Import"})});
    // Refers to "OwnedDeviceKey" before that component is appended, so renaming it means changing
    // both places.
    schemas.push_back({"BackupInfo", Schema::object()
                                         .property("canRegisterAllDevices", Schema::boolean(), Required::yes)
                                         .property("unregisteredDevices", Schema::array(Schema::ref("OwnedDeviceKey")),
                                                   Required::yes)});
    schemas.push_back({"OwnedDeviceKey", Schema::object()
                                             .property("articleNumber", Schema::string().example("QRTX550"), Required::yes)
                                             .property("serialNumber", Schema::string().example("60097"), Required::yes)});
}

// deleteData is required, so a body has to state the choice to delete images explicitly.
Schema backup_export_options_schema() {
    return Schema::object().property("deleteData", Schema::boolean(), Required::yes);
}

}  // namespace kestrino::service::backup
