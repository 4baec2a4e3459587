#pragma once

#include <optional>
#include <string_view>

namespace kestrino::service::web::openapi {

// One file of the documentation page, built into the program so that the page works offline.
struct DocsAsset {
    std::string_view content_type;
    std::string_view body;
};

// The file at `name`, the part of the request path after "/docs/": "" (or "index.html") is the page
// itself, which starts Swagger UI on the document at "/docs/openapi.json"; the others are Swagger
// UI's script, style sheet and licence texts. Any other name has no file.
std::optional<DocsAsset> docs_asset(std::string_view name);

}  // namespace kestrino::service::web::openapi
