#pragma once

#include "service/web/openapi/schema.hpp"

namespace kestrino::service::discovery {

// The API document's schemas of the discovery parts of the status: plain objects, every property
// required.
web::openapi::Schema auto_scanner_status_schema();
web::openapi::Schema protocol_state_schema();
web::openapi::Schema app_notification_schema();

}  // namespace kestrino::service::discovery
