#pragma once

#include <nlohmann/json.hpp>

namespace kestrino::service::web::openapi {

// The OpenAPI 3.1 document of the local web API, served at "/docs/openapi.json". Built once when
// the web service starts.
nlohmann::ordered_json api_document();

}  // namespace kestrino::service::web::openapi
