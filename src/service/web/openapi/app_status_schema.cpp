/*
 * Builds the schema of the app status record and the list of components behind it. The record
 * names its structured parts by reference; app_status_schemas appends the schemas for those names
 * first and then the ones further down. A name used in a reference but not appended by some
 * operation would point at nothing in the document. kDeviceLists serves both sides: it gives
 * DeviceDiff its properties and sets how often Device is appended.
 */
#include "service/web/openapi/app_status_schema.hpp"

#include "service/backup/backup_schema.hpp"
#include "service/config/app_config.hpp"
#include "service/device/device_schema.hpp"
#include "service/discovery/discovery_schema.hpp"
#include "service/storage/storage_schema.hpp"
#include "service/web/openapi/record_schemas.hpp"

#include <array>

namespace kestrino::service::web::openapi {

namespace {

// A reference has no type of its own to widen, so null is admitted as a separate alternative
// beside it.
Schema nullable_ref(std::string_view component) { return Schema::one_of({Schema::null(), Schema::ref(component)}); }

// Null is admitted for the list as a whole; its elements are plain references without a null
// alternative.
Schema nullable_list_of(std::string_view component) { return Schema::nullable_array(Schema::ref(component)); }

// A name added here becomes a property of DeviceDiff and also brings one more Device entry with
// its parts.
constexpr std::array kDeviceLists{"list", "added", "removed", "updated"};

}  // namespace

// No property is required, so an object with language alone fits, and so does an empty one. The
// three properties built without a nullable helper, language, languages and version, may be absent
// but not null.
Schema app_status_schema() {
    return Schema::object()
        .property("theme", nullable_ref("Theme"), Required::no)
        .property("language", Schema::string().example("en"), Required::no)
        .property("languages", Schema::array(Schema::string()).example(nlohmann::ordered_json::array({"en"})),
                  Required::no)
        .property("version", Schema::string().example("1.2.0.release_3.3.0_build_77"), Required::no)
        .property("autoScanner", nullable_ref("AutoScannerStatus"), Required::no)
        .property("nics", nullable_list_of("NicInfo"), Required::no)
        .property("devices", nullable_ref("DeviceDiff"), Required::no)
        .property("storage", nullable_ref("StorageServiceStatus"), Required::no)
        .property("backup", nullable_ref("BackupServiceStatus"), Required::no)
        .property("tesselo", nullable_ref("TesseloServiceStatus"), Required::no)
        .property("notifications", nullable_list_of("AppNotification"), Required::no)
        .property("protocolState", nullable_ref("ProtocolState"), Required::no);
}

Schema device_diff_schema() {
    auto schema = Schema::object();
    for (const char* list : kDeviceLists) schema.property(list, nullable_list_of("Device"), Required::no);
    return schema;
}

void app_status_schemas(NamedSchemas& schemas) {
    // This first block follows the order in which app_status_schema uses the names, which makes a
    // forgotten one easy to spot.
    schemas.push_back({"Theme", config::theme_schema()});
    schemas.push_back({"AutoScannerStatus", discovery::auto_scanner_status_schema()});
    schemas.push_back({"NicInfo", discovery::nic_info_schema()});
    schemas.push_back({"DeviceDiff", device_diff_schema()});
    schemas.push_back({"StorageServiceStatus", storage::storage_service_status_schema()});
    schemas.push_back({"BackupServiceStatus", backup::backup_service_status_schema()});
    schemas.push_back({"TesseloServiceStatus", records::tesselo_service_status_schema()});
    schemas.push_back({"AppNotification", discovery::app_notification_schema()});
    schemas.push_back({"ProtocolState", discovery::protocol_state_schema()});

    schemas.push_back({"NicAddress", discovery::nic_address_schema()});
    // The four lists give four Device entries, followed by four rounds of the device's parts;
    // api_document later keeps one of each name.
    for (std::size_t i = 0; i < kDeviceLists.size(); ++i) schemas.push_back({"Device", device::device_schema()});
    for (std::size_t i = 0; i < kDeviceLists.size(); ++i) device::ai_features_schema(schemas);
    backup::backup_component_schemas(schemas);
    records::tesselo_connection_schema(schemas);
}

}  // namespace kestrino::service::web::openapi
