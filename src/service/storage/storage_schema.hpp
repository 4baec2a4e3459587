#pragma once

#include "schema/schema.hpp"

namespace kestrino::service::storage {

// The API document's schema of StorageServiceStatus; it refers to no other component.
schema::Schema storage_service_status_schema();

}  // namespace kestrino::service::storage
