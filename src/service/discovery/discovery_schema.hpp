#pragma once

#include "service/web/openapi/schema.hpp"

namespace kestrino::service::discovery {

// The API document's schemas of the discovery parts of the status: plain objects, every property
// required.
web::openapi::Schema auto_scanner_status_schema();
web::openapi::Schema protocol_state_schema();
web::openapi::Schema app_notification_schema();
// "NicAddress" and "NicInfo", the host adapters of the status; NicInfo refers to NicAddress.
web::openapi::Schema nic_address_schema();
web::openapi::Schema nic_info_schema();
// The bodies of the configure and localize requests, every property a required string.
web::openapi::Schema device_configure_options_schema();
web::openapi::Schema device_localize_options_schema();

}  // namespace kestrino::service::discovery
