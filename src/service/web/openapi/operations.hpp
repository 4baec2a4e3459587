#pragma once

#include "schema/schema.hpp"
#include "service/web/openapi/operation.hpp"

#include <vector>

// One builder per documented route: it returns the operation without its tag. Beside it, where
// the operation brings components, a contributor appends them in the order of the request body
// and then the responses, each named schema followed by the components that it refers to.
namespace kestrino::service::web::openapi {

// App routes.
Operation app_get_status_operation();
void app_get_status_components(NamedSchemas& schemas);
Operation app_set_theme_operation();
void app_set_theme_components(NamedSchemas& schemas);
Operation app_set_language_operation();
void app_set_language_components(NamedSchemas& schemas);

// Image routes.
// The image list's query: "offset", then "limit".
std::vector<Parameter> image_page_query_params();
Operation image_get_paginated_operation();
void image_get_paginated_components(NamedSchemas& schemas);
Operation image_delete_all_operation();
void image_delete_all_components(NamedSchemas& schemas);

// Model routes.
Operation model_get_operation();
Operation model_open_dir_operation();

// Cloud service routes.
Operation tesselo_start_operation();
Operation tesselo_stop_operation();
Operation tesselo_get_status_operation();
void tesselo_get_status_components(NamedSchemas& schemas);
Operation tesselo_get_details_operation();
Operation tesselo_set_delete_data_after_upload_operation();
void tesselo_set_delete_data_after_upload_components(NamedSchemas& schemas);
Operation tesselo_log_in_operation();
void tesselo_log_in_components(NamedSchemas& schemas);

// Backup routes.
Operation backup_export_operation();
void backup_export_components(NamedSchemas& schemas);
Operation backup_open_export_dir_operation();
Operation backup_import_operation();
void backup_import_components(NamedSchemas& schemas);
Operation backup_register_devices_operation();

// Device routes.
// The disconnect route's query: "mode".
std::vector<Parameter> disconnect_query_params();
Operation device_get_all_operation();
void device_get_all_components(NamedSchemas& schemas);
Operation device_configure_operation();
void device_configure_components(NamedSchemas& schemas);
Operation device_localize_operation();
void device_localize_components(NamedSchemas& schemas);
Operation device_connect_operation();
Operation device_disconnect_operation();
void device_disconnect_components(NamedSchemas& schemas);
Operation device_add_to_favorites_operation();
Operation device_remove_from_favorites_operation();
// The connect and both favourite routes bring MessageResponse alone.
void message_response_components(NamedSchemas& schemas);

}  // namespace kestrino::service::web::openapi
