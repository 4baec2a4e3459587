#include "service/tesselo/dto/tesselo_dto.hpp"

#include <string>

namespace kestrino::service::tesselo::dto {

nlohmann::ordered_json tesselo_credentials_to_json(const api::TesseloCredentials& credentials) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["email"] = credentials.email;
    j["password"] = credentials.password;
    return j;
}

nlohmann::ordered_json tesselo_details_to_json(const api::TesseloDetails& details) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["url"] = details.url;
    return j;
}

nlohmann::ordered_json model_to_json(const api::Model& model) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["id"] = api::uuid_text(model.id);
    j["name"] = model.name;
    return j;
}

nlohmann::ordered_json tesselo_service_status_to_json(const TesseloServiceStatus& status) {
    nlohmann::ordered_json j;
    to_json(j, status);
    return j;
}

}  // namespace kestrino::service::tesselo::dto
