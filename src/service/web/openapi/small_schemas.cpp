/*
 * Supplies small pieces from which operations are put together: the message reply, the bodies that
 * change a setting, and the model's record and query. message_response and set_theme_schema write
 * a reference by name, and message_response_component and set_theme_schemas append the schemas
 * behind those names, so an operation that uses one of the first pair needs its partner among the
 * components.
 */
#include "service/web/openapi/small_schemas.hpp"

#include "service/config/app_config.hpp"
#include "service/web/decode/request_types.hpp"

namespace kestrino::service::web::openapi {

Schema message_response_schema() {
    return Schema::object().property("message", Schema::string().example("Success"), Required::yes);
}

Response message_response(std::string description) {
    return json_response(Schema::ref("MessageResponse"), std::move(description));
}

void message_response_component(NamedSchemas& schemas) {
    schemas.push_back({"MessageResponse", message_response_schema()});
}

Schema set_theme_schema() {
    // The body must name a theme: unlike the status's theme, null is not admitted.
    return Schema::object().property("value", Schema::ref("Theme"), Required::yes);
}

// The schema admits any string; "en" is a sample and not a list of languages.
Schema set_language_schema() {
    return Schema::object().property("value", Schema::string().example("en"), Required::yes);
}

Schema set_delete_data_after_upload_schema() {
    return Schema::object().property("value", Schema::boolean(), Required::yes);
}

// The definition comes from the configuration, so the documented themes follow
// config::theme_schema without an edit here.
void set_theme_schemas(NamedSchemas& schemas) { schemas.push_back({"Theme", config::theme_schema()}); }

Schema model_schema() {
    return Schema::object()
        .property("id", Schema::string().example("11111111-0000-4000-b000-000000000000"), Required::yes)
        .property("name", Schema::string(), Required::yes);
}

// The choices of "variant" are copied from kModelVariantNames, so a name added there appears in
// the documentation as well.
std::vector<Parameter> model_query_params() {
    return {
        Parameter{.name = "datasetId",
                  .in = "query",
                  .description = "The dataset UUID of the model.",
                  .required = true,
                  .schema = Schema::string()},
        Parameter{.name = "variant",
                  .in = "query",
                  .description = "Which model to download.",
                  .required = true,
                  .schema = Schema::string_enum({kModelVariantNames.begin(), kModelVariantNames.end()})},
    };
}

}  // namespace kestrino::service::web::openapi
