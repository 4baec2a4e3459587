#pragma once

#include "service/web/openapi/schema.hpp"

namespace kestrino::service::device {

// The API document's schema of a Device, as the device routes and the status deliver it.
web::openapi::Schema device_schema();

// Appends the schemas that the Device schema refers to: "AiFeatures", then "DeviceTesseloStatus".
void ai_features_schema(web::openapi::NamedSchemas& schemas);

}  // namespace kestrino::service::device
