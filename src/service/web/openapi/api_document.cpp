#include "service/web/openapi/api_document.hpp"

#include "service/status/app_status.hpp"

namespace kestrino::service::web::openapi {

nlohmann::ordered_json api_document() {
    nlohmann::ordered_json doc;
    doc["openapi"] = "3.1.0";
    doc["info"] = {{"title", "Kestrino"}, {"version", std::string{status::kVersion}}};
    doc["paths"] = nlohmann::ordered_json::object();
    doc["components"] = {{"schemas", nlohmann::ordered_json::object()}};
    return doc;
}

}  // namespace kestrino::service::web::openapi
