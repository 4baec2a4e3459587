/*
 * Describes the app, image and model endpoints for the API document. An operation function returns
 * the description, and a components function, where there is one, appends the schemas that the
 * description needs. Schema::ref writes only a name, so a reference and the entry pushed under
 * that name have to be changed together.
 */
#include "service/web/openapi/app_status_schema.hpp"
#include "service/web/openapi/operations.hpp"
#include "service/web/openapi/record_schemas.hpp"
#include "service/web/openapi/small_schemas.hpp"

namespace kestrino::service::web::openapi {

// The component functions of the other operation files call this too. Repeated calls append
// repeated entries, which api_document reduces to one by name.
void message_response_components(NamedSchemas& schemas) {
    schemas.push_back({"MessageResponse", message_response_schema()});
}

Operation app_get_status_operation() {
    return Operation{.summary = "Returns the current app status.",
                     .operation_id = "app_get_status",
                     .responses = {{"200", json_response(app_status_schema())}}};
}

// The status record is written into the response in place, so it gets no entry of its own; only
// the components behind it are appended.
void app_get_status_components(NamedSchemas& schemas) { app_status_schemas(schemas); }

Operation app_set_theme_operation() {
    return Operation{.summary = "Set app theme.",
                     .operation_id = "app_set_theme",
                     .request_body = json_body(Schema::ref("SetTheme")),
                     .responses = {{"200", json_response(Schema::ref("MessageResponse"))}}};
}

void app_set_theme_components(NamedSchemas& schemas) {
    schemas.push_back({"SetTheme", set_theme_schema()});
    // Stands between SetTheme and the response's component to keep the order that Components
    // describes: a schema, then what it refers to, then the next one.
    set_theme_schemas(schemas);
    message_response_components(schemas);
}

Operation app_set_language_operation() {
    return Operation{.summary = "Set app language.",
                     .operation_id = "app_set_language",
                     .request_body = json_body(Schema::ref("SetLanguage")),
                     .responses = {{"200", json_response(Schema::ref("MessageResponse"))}}};
}

void app_set_language_components(NamedSchemas& schemas) {
    schemas.push_back({"SetLanguage", set_language_schema()});
    message_response_components(schemas);
}

std::vector<Parameter> image_page_query_params() {
    // A lambda, so that each parameter gets a schema of its own. Zero is admitted and no upper
    // bound is described: offset 0 with limit 0 fits.
    const auto count = [] { return Schema::integer().format("int64").minimum(0); };
    return {
        Parameter{.name = "offset", .in = "query", .required = true, .schema = count()},
        Parameter{.name = "limit", .in = "query", .required = true, .schema = count()},
    };
}

Operation image_get_paginated_operation() {
    // The page object is written in place and not by reference, so image_get_paginated_components
    // adds no entry for it. An empty result still needs both members, as in an empty items list
    // with total 0.
    const auto page = Schema::object()
                          .property("items", Schema::array(records::image_data_schema()), Required::yes)
                          .property("total", Schema::integer().format("int64").minimum(0), Required::yes);
    return Operation{.summary = "Returns all images that match the query.",
                     .operation_id = "image_get_paginated",
                     .parameters = image_page_query_params(),
                     .responses = {{"200", json_response(page)}}};
}

void image_get_paginated_components(NamedSchemas& schemas) {
    // Once for the page's item schema and once for the item inside it, as the page nests it.
    records::image_data_status_schema(schemas);
    // The repeat does not show in the finished document, where a name has one schema.
    records::image_data_status_schema(schemas);
}

Operation image_delete_all_operation() {
    return Operation{.summary = "Deletes all images.",
                     .operation_id = "image_delete_all",
                     .responses = {{"200", json_response(Schema::ref("MessageResponse"))}}};
}

void image_delete_all_components(NamedSchemas& schemas) { message_response_components(schemas); }

Operation model_get_operation() {
    return Operation{.summary = "Starts a model file download.",
                     .operation_id = "model_get",
                     .parameters = model_query_params(),
                     .responses = {{"200", json_response(model_schema())}}};
}

// Without parameters the JSON has no such member, and the 200 response carries a description but
// no content.
Operation model_open_dir_operation() {
    return Operation{.summary = "Opens the models directory.",
                     .operation_id = "model_open_dir",
                     .responses = {{"200", empty_response()}}};
}

}  // namespace kestrino::service::web::openapi
