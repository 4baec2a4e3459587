#pragma once

#include "service/web/openapi/schema.hpp"

namespace kestrino::service::discovery {

// The API document's schemas of the discovery parts of the status: plain objects, every property
// required.
web::openapi::Schema auto_scanner_status_schema();
web::openapi::Schema protocol_state_schema();
web::openapi::Schema app_notification_schema();

// The schema of a NicInfo; it refers to the component "NicAddress".
web::openapi::Schema nic_info_schema();
// Appends the one component that NicInfo refers to: "NicAddress".
void nic_address_schema(web::openapi::NamedSchemas& schemas);

// The schemas of the configure and localize request bodies.
web::openapi::Schema device_configure_options_schema();
web::openapi::Schema device_localize_options_schema();

}  // namespace kestrino::service::discovery
