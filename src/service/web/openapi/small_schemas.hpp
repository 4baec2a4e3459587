#pragma once

#include "schema/schema.hpp"
#include "service/web/openapi/operation.hpp"

#include <string>
#include <vector>

namespace kestrino::service::web::openapi {

// The message reply {"message"} and the bodies of the three routes that change one setting.
Schema message_response_schema();
// A response whose content refers to the component "MessageResponse"; and the contributor that
// appends that component.
Response message_response(std::string description = {});
void message_response_component(NamedSchemas& schemas);
Schema set_theme_schema();  // refers to the component "Theme"
Schema set_language_schema();
Schema set_delete_data_after_upload_schema();
// Appends "Theme", the one component that SetTheme refers to.
void set_theme_schemas(NamedSchemas& schemas);

// The model record {"id", "name"}, written in place by the model route.
Schema model_schema();
// The model route's query: "datasetId", then "variant".
std::vector<Parameter> model_query_params();

}  // namespace kestrino::service::web::openapi
