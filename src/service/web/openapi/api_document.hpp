#pragma once

#include "service/web/openapi/operation.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace kestrino::service::web::openapi {

// The methods in the member order of a path item.
enum class Method { get, put, post, delete_, options, head, patch, trace };

// Appends the components that an operation brings, in the order of its request body and then its
// responses: each schema it refers to by name, followed by the components that one refers to.
using Components = void (*)(NamedSchemas& schemas);

// One operation where the document places it.
struct PathOperation {
    Method method = Method::get;
    std::string path;  // relative to the server URL "/api"
    Operation operation;  // with its tag
    Components components = nullptr;  // null when it brings none
};

// A tag of the document's tag list.
struct Tag {
    std::string name;
    std::string description;
};

// The OpenAPI 3.1 document of the local web API, its operations given in registration order: the
// written document orders paths, methods and components itself.
nlohmann::ordered_json api_document(const std::vector<PathOperation>& operations, const std::vector<Tag>& tags);

}  // namespace kestrino::service::web::openapi
