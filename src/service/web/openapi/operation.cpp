/*
 * Turns operations into OpenAPI JSON and provides the builders for common bodies and responses.
 * The overload for Operation calls those for parameters, body and responses, which end in the
 * schema's own to_json. ordered_json keeps members in the order they are assigned, so moving a
 * line changes the written document.
 */
#include "service/web/openapi/operation.hpp"

namespace kestrino::service::web::openapi {

namespace {

// The library reads a brace list of pairs that start with a string as an object, so this gives an
// object with the member "schema" and not an array.
nlohmann::ordered_json media_type(const Schema& schema) { return {{"schema", schema.to_json()}}; }

}  // namespace

nlohmann::ordered_json to_json(const Parameter& parameter) {
    nlohmann::ordered_json j;
    j["name"] = parameter.name;
    j["in"] = parameter.in;
    if (parameter.description) j["description"] = *parameter.description;
    j["required"] = parameter.required;
    j["schema"] = parameter.schema.to_json();
    return j;
}

nlohmann::ordered_json to_json(const RequestBody& body) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    if (body.description) j["description"] = *body.description;
    // A reference into j, to be used only before "required" is added: a new member may move the
    // existing ones.
    auto& content = j["content"] = nlohmann::ordered_json::object();
    for (const auto& [type, schema] : body.content) content[type] = media_type(schema);
    j["required"] = body.required;
    return j;
}

nlohmann::ordered_json to_json(const Response& response) {
    nlohmann::ordered_json j;
    j["description"] = response.description;
    // Unset content leaves the member out, which describes a response without a body.
    if (response.content) j["content"] = {{response.content->first, media_type(response.content->second)}};
    return j;
}

nlohmann::ordered_json to_json(const Operation& operation) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    // Tags and parameters are left out when empty, whereas responses is written even without
    // entries.
    if (!operation.tags.empty()) j["tags"] = operation.tags;
    j["summary"] = operation.summary;
    if (operation.description) j["description"] = *operation.description;
    j["operationId"] = operation.operation_id;
    if (!operation.parameters.empty()) {
        auto& parameters = j["parameters"] = nlohmann::ordered_json::array();
        for (const auto& parameter : operation.parameters) parameters.push_back(to_json(parameter));
    }
    if (operation.request_body) j["requestBody"] = to_json(*operation.request_body);
    auto& responses = j["responses"] = nlohmann::ordered_json::object();
    for (const auto& [status, response] : operation.responses) responses[status] = to_json(response);
    return j;
}

// The required flag and the description keep the defaults of RequestBody.
RequestBody json_body(Schema schema) {
    RequestBody body;
    body.content.emplace("application/json", std::move(schema));
    return body;
}

Response json_response(Schema schema, std::string description) {
    return Response{.description = std::move(description),
                    .content = std::pair<std::string, Schema>{"application/json", std::move(schema)}};
}

Response empty_response(std::string description) { return Response{.description = std::move(description)}; }

}  // namespace kestrino::service::web::openapi
