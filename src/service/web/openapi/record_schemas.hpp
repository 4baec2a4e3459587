#pragma once

#include "schema/schema.hpp"

// Schemas of the cloud records, the stored image record and the backup upload body.
namespace kestrino::service::web::openapi::records {

using schema::NamedSchemas;
using schema::Required;
using schema::Schema;

// TesseloServiceStatus; it refers to the component "TesseloConnection".
Schema tesselo_service_status_schema();
// Appends the one component "TesseloConnection".
void tesselo_connection_schema(NamedSchemas& schemas);
Schema tesselo_credentials_schema();
// Written in place by the details route; never a component.
Schema tesselo_details_schema();

// One item of the image page; it refers to the component "ImageDataStatus".
Schema image_data_schema();
// Appends the one component "ImageDataStatus".
void image_data_status_schema(NamedSchemas& schemas);

// The multipart body of the backup import: one required binary part "file".
Schema multipart_file_schema();

}  // namespace kestrino::service::web::openapi::records
