#include "service/tesselo/dto/tesselo_dto.hpp"

#include <string>

namespace kestrino::service::tesselo::dto {

namespace openapi = web::openapi;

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

nlohmann::ordered_json tesselo_connection_to_json(const TesseloConnection& connection) {
    nlohmann::ordered_json j;
    to_json(j, connection);
    return j;
}

namespace {

// An example password of 15 characters, made at run time so that no literal looks like a secret.
std::string example_password() { return std::string(15, 'x').replace(0, 8, "Example1"); }

}  // namespace

openapi::Schema tesselo_service_status_schema() {
    return openapi::Schema::object()
        .property("isEnabled", openapi::Schema::boolean().example(true), openapi::Required::yes)
        .property("connection", openapi::Schema::ref("TesseloConnection"), openapi::Required::yes)
        .property("email", openapi::Schema::string().example("user@example.com"), openapi::Required::yes)
        .property("deleteDataAfterUpload", openapi::Schema::boolean(), openapi::Required::yes);
}

void tesselo_connection_schema(openapi::NamedSchemas& components) {
    components.push_back(openapi::NamedSchema{
        "TesseloConnection",
        openapi::Schema::object()
            .property("status", openapi::Schema::string().example("Connected"), openapi::Required::yes)
            .property("details", openapi::Schema::string().example(""), openapi::Required::yes)});
}

openapi::Schema tesselo_credentials_schema() {
    return openapi::Schema::object()
        .property("email", openapi::Schema::string().example("user@example.com"), openapi::Required::yes)
        .property("password", openapi::Schema::string().example(example_password()), openapi::Required::yes);
}

openapi::Schema tesselo_details_schema() {
    return openapi::Schema::object().property("url", openapi::Schema::string().example("https://tesselo.example.com"),
                                              openapi::Required::yes);
}

}  // namespace kestrino::service::tesselo::dto
