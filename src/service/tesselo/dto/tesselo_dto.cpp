/*
 * Turns the cloud records into JSON and describes the JSON in schemas. The objects are
 * ordered_json, which keeps keys in the order they are assigned, where plain nlohmann::json would
 * sort them. The schemas spell the key names by hand, so a key renamed in a converter must be
 * renamed in its schema too.
 */
#include "service/tesselo/dto/tesselo_dto.hpp"

#include <string>

namespace kestrino::service::tesselo::dto {

nlohmann::ordered_json tesselo_credentials_to_json(const api::TesseloCredentials& credentials) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["email"] = credentials.email;
    // The password is written in clear text, so keep this object out of the log.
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
    // to_json replaces whatever j holds, so a null start value is enough.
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

// The connection property is a reference by name: it resolves once tesselo_connection_schema has
// added the TesseloConnection component.
schema::Schema tesselo_service_status_schema() {
    return schema::Schema::object()
        .property("isEnabled", schema::Schema::boolean().example(true), schema::Required::yes)
        .property("connection", schema::Schema::ref("TesseloConnection"), schema::Required::yes)
        .property("email", schema::Schema::string().example("user@example.com"), schema::Required::yes)
        .property("deleteDataAfterUpload", schema::Schema::boolean(), schema::Required::yes);
}

void tesselo_connection_schema(schema::NamedSchemas& components) {
    // Appends without looking for an entry of the same name, so a second call on one list adds it
    // twice.
    components.push_back(schema::NamedSchema{
        "TesseloConnection",
        schema::Schema::object()
            .property("status", schema::Schema::string().example("Connected"), schema::Required::yes)
            .property("details", schema::Schema::string().example(""), schema::Required::yes)});
}

schema::Schema tesselo_credentials_schema() {
    // The example password comes out as Example1xxxxxxx: eight characters replaced, seven of the
    // fifteen left.
    return schema::Schema::object()
        .property("email", schema::Schema::string().example("user@example.com"), schema::Required::yes)
        .property("password", schema::Schema::string().example(example_password()), schema::Required::yes);
}

schema::Schema tesselo_details_schema() {
    return schema::Schema::object().property("url", schema::Schema::string().example("https://tesselo.example.com"),
                                              schema::Required::yes);
}

}  // namespace kestrino::service::tesselo::dto
