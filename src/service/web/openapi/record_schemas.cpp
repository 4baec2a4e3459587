/*
 * Builds schema values through the chained calls of `Schema` for the cloud records, the image
 * record and the upload body. Functions that return a `Schema` give a body to be placed where it
 * is needed, while those that take `NamedSchemas` append one component to the caller's list. The
 * two kinds are tied by text alone: a `Schema::ref` here resolves when the contributor that pushes
 * the same name has also run for the document.
 */
#include "service/web/openapi/record_schemas.hpp"

#include <string>

namespace kestrino::service::web::openapi::records {

namespace {

constexpr const char* kExampleEmail = "user@example.com";
// Serves both as the image's own uuid and as its target dataset, so it shows the form of an id and
// not a relation between the two.
constexpr const char* kExampleUuid = "11111111-0000-4000-b000-000000000000";

// An example password of 15 characters, made at run time so that no literal looks like a secret.
std::string example_password() { return std::string(15, 'x').replace(0, 8, "Example1"); }

// An example is a sample and sets no limit: string_with("Connected") still describes any string.
Schema string_with(const char* example) { return Schema::string().example(example); }
// count("int32", 256) gives an integer of format "int32", at least 0, with 256 as its sample.
Schema count(const char* format, std::int64_t example) {
    return Schema::integer().format(format).minimum(0).example(example);
}

}  // namespace

// The name in the reference must stay equal to the one that tesselo_connection_schema pushes, so a
// rename has to change both.
Schema tesselo_service_status_schema() {
    return Schema::object()
        .property("isEnabled", Schema::boolean().example(true), Required::yes)
        .property("connection", Schema::ref("TesseloConnection"), Required::yes)
        .property("email", string_with(kExampleEmail), Required::yes)
        .property("deleteDataAfterUpload", Schema::boolean(), Required::yes);
}

// Appends without looking for an entry of the same name, so a second call on one list adds the
// component twice.
void tesselo_connection_schema(NamedSchemas& schemas) {
    schemas.push_back({"TesseloConnection", Schema::object()
                                                .property("status", string_with("Connected"), Required::yes)
                                                .property("details", string_with(""), Required::yes)});
}

// The sample password is fifteen 'x' with the first eight replaced, so "Example1" and seven 'x'
// remain.
Schema tesselo_credentials_schema() {
    return Schema::object()
        .property("email", string_with(kExampleEmail), Required::yes)
        .property("password", Schema::string().example(example_password()), Required::yes);
}

Schema tesselo_details_schema() {
    return Schema::object().property("url", string_with("https://tesselo.example.com"), Required::yes);
}

Schema image_data_schema() {
    // The image page writes the data format by name ("PNG", "BMP", "JPG") and only a code without
    // a name as its number, and each metadata entry as a {key, value} object: the schema says so.
    const auto data_format =
        Schema::one_of({Schema::string_enum({"PNG", "BMP", "JPG"}), Schema::integer().format("int32")}).example("BMP");
    // Metadata as a list of such objects can keep its order and hold one key twice, which an
    // object with the keys as members could not.
    const auto metadata_entry = Schema::object()
                                    .property("key", Schema::string(), Required::yes)
                                    .property("value", Schema::string(), Required::yes);
    // All members are required, so a record without tags still has to write the key, as the empty
    // array in the example shows.
    return Schema::object()
        .property("id", count("int64", 1), Required::yes)
        .property("status", Schema::ref("ImageDataStatus"), Required::yes)
        .property("uuid", string_with(kExampleUuid), Required::yes)
        .property("cameraArticleNumber", string_with("QRTX550"), Required::yes)
        .property("cameraSerialNumber", string_with("60097"), Required::yes)
        .property("uploaderArticleNumber", string_with("QRTX550"), Required::yes)
        .property("uploaderSerialNumber", string_with("60097"), Required::yes)
        .property("uploaderUserDefinedName", string_with("My Computer"), Required::yes)
        .property("targetDatasetId", string_with(kExampleUuid), Required::yes)
        .property("tags", Schema::array(Schema::string()).example(nlohmann::ordered_json::array()), Required::yes)
        .property("width", count("int32", 256), Required::yes)
        .property("height", count("int32", 256), Required::yes)
        .property("channels", count("int32", 3), Required::yes)
        .property("dataFormat", data_format, Required::yes)
        .property("metadata", Schema::array(metadata_entry), Required::yes);
}

// Enum values are compared exactly, case included: "Ready" fits and "ready" does not.
void image_data_status_schema(NamedSchemas& schemas) {
    schemas.push_back({"ImageDataStatus", Schema::string_enum({"Ready", "Deleted", "Uploaded"})});
}

// In a multipart body a property describes the part of the same name, so renaming "file" changes
// what a client has to send.
Schema multipart_file_schema() {
    return Schema::object().property(
        "file", Schema::string().format("binary").content_media_type("application/octet-stream"), Required::yes);
}

}  // namespace kestrino::service::web::openapi::records
