/*
 * Describes the device endpoints for the API document. Two local helpers supply what recurs, the
 * device_id path parameter and the MessageResponse answer. Connecting and the two favorites
 * operations have no components function of their own here; message_response_components has the
 * signature of Components and can stand in for one. The other operations append their own
 * components, including those of each response.
 */
#include "service/device/device_schema.hpp"
#include "service/discovery/discovery_schema.hpp"
#include "service/web/decode/request_types.hpp"
#include "service/web/openapi/operations.hpp"

namespace kestrino::service::web::openapi {

namespace {

// OpenAPI demands that a path parameter be required and that its name match the placeholder in the
// path, so the path registered for these operations has to contain {device_id}.
Parameter device_id_param() {
    return Parameter{.name = "device_id", .in = "path", .description = "ID of the device", .required = true,
                     .schema = Schema::string()};
}

// Without an argument the description is empty but still written, since OpenAPI wants one in every
// response.
Response message(std::string description = {}) {
    return json_response(Schema::ref("MessageResponse"), std::move(description));
}

}  // namespace

// The values are taken from the table of mode names, so a mode added there appears in the document
// without a change here.
std::vector<Parameter> disconnect_query_params() {
    return {Parameter{.name = "mode",
                      .in = "query",
                      .required = true,
                      .schema = Schema::string_enum({kDisconnectModeNames.begin(), kDisconnectModeNames.end()})}};
}

Operation device_get_all_operation() {
    return Operation{.summary = "Returns all discovered devices.",
                     .operation_id = "device_get_all",
                     .responses = {{"200", json_response(Schema::array(device::device_schema()))}}};
}

// The array holds the device schema in place, so there is no Device entry to append, only the
// device's parts.
void device_get_all_components(NamedSchemas& schemas) { device::ai_features_schema(schemas); }

Operation device_configure_operation() {
    return Operation{.summary = "Updates the properties of a device.",
                     .operation_id = "device_configure",
                     .parameters = {device_id_param()},
                     .request_body = json_body(Schema::ref("DeviceConfigureOptions")),
                     .responses = {{"200", message()}}};
}

void device_configure_components(NamedSchemas& schemas) {
    schemas.push_back({"DeviceConfigureOptions", discovery::device_configure_options_schema()});
    // message() writes nothing but the reference; the schema behind it is appended here.
    message_response_components(schemas);
}

Operation device_localize_operation() {
    return Operation{.summary = "Localizes the device.",
                     .operation_id = "device_localize",
                     .parameters = {device_id_param()},
                     .request_body = json_body(Schema::ref("DeviceLocalizeOptions")),
                     .responses = {{"200", message()}}};
}

void device_localize_components(NamedSchemas& schemas) {
    schemas.push_back({"DeviceLocalizeOptions", discovery::device_localize_options_schema()});
    message_response_components(schemas);
}

Operation device_connect_operation() {
    return Operation{.summary = "Connects to a device device.",
                     .operation_id = "device_connect",
                     .parameters = {device_id_param()},
                     .responses = {{"200", message()}}};
}

Operation device_disconnect_operation() {
    // The JSON keeps the order of this vector: device_id first, then mode.
    auto parameters = std::vector<Parameter>{device_id_param()};
    // The loop keeps the returned vector alive until it ends, so its elements can be moved out of
    // it.
    for (auto& parameter : disconnect_query_params()) parameters.push_back(std::move(parameter));
    return Operation{.summary = "Disconnects from a device.",
                     .operation_id = "device_disconnect",
                     .parameters = std::move(parameters),
                     .responses = {{"200", message("Data collection stopped successfully.")},
                                   {"409", message("Device has unsent messages.")}}};
}

void device_disconnect_components(NamedSchemas& schemas) {
    // Once for the 200 response and once for the 409, which refer to the same schema.
    message_response_components(schemas);
    message_response_components(schemas);
}

Operation device_add_to_favorites_operation() {
    return Operation{.summary = "Adds the device to the list of favorites.",
                     .operation_id = "device_add_to_favorites",
                     .parameters = {device_id_param()},
                     .responses = {{"200", message()}}};
}

// Has the same parameter and answer as adding a favorite. The operation_id tells them apart, and
// OpenAPI requires it to be unique within the document.
Operation device_remove_from_favorites_operation() {
    return Operation{.summary = "Removes the device from the list of favorites.",
                     .operation_id = "device_remove_from_favorites",
                     .parameters = {device_id_param()},
                     .responses = {{"200", message()}}};
}

}  // namespace kestrino::service::web::openapi
