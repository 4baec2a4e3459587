/*
 * Describes the Tesselo and backup endpoints for the API document. Operations that refer to a
 * schema by name have a components function beside them that appends it, the request's schema
 * before the response's. Fields left out of the initialisers keep their defaults, and to_json then
 * drops the optional members that are unset.
 */
#include "service/backup/backup_schema.hpp"
#include "service/web/openapi/operations.hpp"
#include "service/web/openapi/record_schemas.hpp"
#include "service/web/openapi/small_schemas.hpp"

namespace kestrino::service::web::openapi {

Operation tesselo_start_operation() {
    return Operation{.summary = "Starts the Tesselo service.",
                     .operation_id = "tesselo_start",
                     .responses = {{"200", empty_response()}}};
}

Operation tesselo_stop_operation() {
    return Operation{.summary = "Stops the Tesselo service.",
                     .operation_id = "tesselo_stop",
                     .responses = {{"200", empty_response()}}};
}

// The same builder also supplies the TesseloServiceStatus component of the app status, so a change
// to it shows in both places, here in place and there by name.
Operation tesselo_get_status_operation() {
    return Operation{.summary = "Returns the current Tesselo service status.",
                     .operation_id = "tesselo_get_status",
                     .responses = {{"200", json_response(records::tesselo_service_status_schema())}}};
}

// The record itself is not named in this response, so only the connection schema is appended.
void tesselo_get_status_components(NamedSchemas& schemas) { records::tesselo_connection_schema(schemas); }

// No components function is defined for this one. If its schema comes to refer to a component that
// no other operation brings, it will need one.
Operation tesselo_get_details_operation() {
    return Operation{.summary = "Returns Tesselo service details.",
                     .operation_id = "tesselo_get_details",
                     .responses = {{"200", json_response(records::tesselo_details_schema())}}};
}

Operation tesselo_set_delete_data_after_upload_operation() {
    return Operation{.summary = "Sets the option to keep or delete data after images are uploaded.",
                     .operation_id = "tesselo_set_delete_data_after_upload",
                     .request_body = json_body(Schema::ref("SetDeleteDataAfterUpload")),
                     .responses = {{"200", json_response(Schema::ref("MessageResponse"))}}};
}

void tesselo_set_delete_data_after_upload_components(NamedSchemas& schemas) {
    // This string must equal the one given to Schema::ref above. A difference still compiles and
    // leaves a reference in the document that leads nowhere.
    schemas.push_back({"SetDeleteDataAfterUpload", set_delete_data_after_upload_schema()});
    message_response_components(schemas);
}

Operation tesselo_log_in_operation() {
    return Operation{.summary = "Log in to Tesselo.",
                     .operation_id = "tesselo_log_in",
                     .request_body = json_body(Schema::ref("TesseloCredentials")),
                     .responses = {{"200", empty_response()}}};
}

// MessageResponse is not appended, because the 200 response of the login has no body.
void tesselo_log_in_components(NamedSchemas& schemas) {
    schemas.push_back({"TesseloCredentials", records::tesselo_credentials_schema()});
}

Operation backup_export_operation() {
    return Operation{.summary = "Start backup export.",
                     .operation_id = "backup_export",
                     .request_body = json_body(Schema::ref("BackupExportOptions")),
                     .responses = {{"200", json_response(Schema::ref("MessageResponse"))}}};
}

void backup_export_components(NamedSchemas& schemas) {
    schemas.push_back({"BackupExportOptions", backup::backup_export_options_schema()});
    message_response_components(schemas);
}

// Names no response: the field keeps its default, and to_json writes the responses member whatever
// it holds.
Operation backup_open_export_dir_operation() {
    return Operation{.summary = "Open backup export directory.", .operation_id = "backup_open_export_dir"};
}

Operation backup_import_operation() {
    // json_body covers application/json alone, so this body is put together by hand. Its required
    // flag keeps the default of RequestBody, just as in json_body.
    RequestBody upload;
    upload.content.emplace("multipart/form-data", Schema::ref("MultipartFile"));
    return Operation{.summary = "Start backup import.",
                     .operation_id = "backup_import",
                     .request_body = std::move(upload),
                     .responses = {{"200", json_response(Schema::ref("MessageResponse"))}}};
}

// The content type makes no difference to the components: a multipart schema is appended by name
// like a JSON one, ahead of the response's.
void backup_import_components(NamedSchemas& schemas) {
    schemas.push_back({"MultipartFile", records::multipart_file_schema()});
    message_response_components(schemas);
}

// Neither response has a body, so the status code and description are all that tell success from
// failure, and there is no component to append.
Operation backup_register_devices_operation() {
    return Operation{.summary = "Register devices from the import archive.",
                     .operation_id = "backup_register_devices",
                     .responses = {{"200", empty_response("All devices were registered successfully.")},
                                   {"500", empty_response("An unknown error occurred.")}}};
}

}  // namespace kestrino::service::web::openapi
