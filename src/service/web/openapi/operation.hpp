#pragma once

#include "schema/schema.hpp"

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kestrino::service::web::openapi {

using schema::NamedSchemas;
using schema::Required;
using schema::Schema;

// The OpenAPI 3.1 objects of one operation. Each writes its members in a fixed order, leaving out
// those without a value; maps are written in ascending byte order of their keys.

// {name, in, description, required, schema}; "required" is always written.
struct Parameter {
    std::string name;
    std::string in;  // "path" or "query"
    std::optional<std::string> description{};
    bool required = true;
    Schema schema;
};

// {description, content, required}; the media types are written in byte order.
struct RequestBody {
    std::optional<std::string> description{};
    std::map<std::string, Schema> content;  // media type -> schema
    bool required = true;
};

// {description, content}; the description is always written, the empty text when there is none.
struct Response {
    std::string description{};
    std::optional<std::pair<std::string, Schema>> content{};  // one media type, or none
};

// {tags, summary, description, operationId, parameters, requestBody, responses}; "responses" is
// always written, by status text in byte order.
struct Operation {
    std::vector<std::string> tags{};
    std::string summary;
    std::optional<std::string> description{};
    std::string operation_id;
    std::vector<Parameter> parameters{};
    std::optional<RequestBody> request_body{};
    std::map<std::string, Response> responses{};
};

nlohmann::ordered_json to_json(const Parameter& parameter);
nlohmann::ordered_json to_json(const RequestBody& body);
nlohmann::ordered_json to_json(const Response& response);
nlohmann::ordered_json to_json(const Operation& operation);

// A JSON request body, required, of one schema.
RequestBody json_body(Schema schema);
// A response of one "application/json" schema; and one without content.
Response json_response(Schema schema, std::string description = {});
Response empty_response(std::string description = {});

}  // namespace kestrino::service::web::openapi
