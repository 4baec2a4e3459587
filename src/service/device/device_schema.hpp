#pragma once

#include "schema/schema.hpp"

namespace kestrino::service::device {

// The API document's schema of a Device, as the device routes and the status deliver it.
schema::Schema device_schema();

// Appends the schemas that the Device schema refers to: "AiFeatures", then "DeviceTesseloStatus".
void ai_features_schema(schema::NamedSchemas& schemas);

}  // namespace kestrino::service::device
