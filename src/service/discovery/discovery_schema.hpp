#pragma once

#include "schema/schema.hpp"

namespace kestrino::service::discovery {

// The API document's schemas of the discovery parts of the status: plain objects, every property
// required.
schema::Schema auto_scanner_status_schema();
schema::Schema protocol_state_schema();
schema::Schema app_notification_schema();
// "NicAddress" and "NicInfo", the host adapters of the status; NicInfo refers to NicAddress.
schema::Schema nic_address_schema();
schema::Schema nic_info_schema();
// The bodies of the configure and localize requests, every property a required string.
schema::Schema device_configure_options_schema();
schema::Schema device_localize_options_schema();

}  // namespace kestrino::service::discovery
