/*
 * Compares the exact text that the schema builder writes with the text expected, so the order of
 * members matters as much as their values. Schemas are built by chained calls, turned into JSON
 * with to_json() and dumped without spaces. Two cases compare schemas directly instead, to show
 * what counts as equal. The last test reads single members of the cloud record schemas rather than
 * their whole text.
 */
#include "schema/schema.hpp"
#include "service/web/openapi/record_schemas.hpp"

#include <gtest/gtest.h>

namespace kestrino::schema {
namespace {

namespace records = service::web::openapi::records;

// Two orders meet here: "required" keeps the order of the calls (isRegistered, Zed, error), while
// "properties" is sorted by bytes, which puts "Zed" before "a" because capitals come first, and
// "a" before "ab".
TEST(Schema, WritesMembersInFixedOrderAndPropertiesByName) {
    // Built in an order unlike the written one: examples first, properties out of byte order.
    const auto schema = Schema::object()
                            .example(nlohmann::ordered_json::object())
                            .property("isRegistered", Schema::boolean(), Required::yes)
                            .property("ab", Schema::string(), Required::no)
                            .property("Zed", Schema::string(), Required::yes)
                            .property("error", Schema::string().example(""), Required::yes)
                            .property("a", Schema::array(Schema::string().example("x")), Required::no);
    EXPECT_EQ(schema.to_json().dump(),
              R"({"type":"object","required":["isRegistered","Zed","error"],"properties":{)"
              R"("Zed":{"type":"string"},"a":{"type":"array","items":{"type":"string","examples":["x"]}},)"
              R"("ab":{"type":"string"},"error":{"type":"string","examples":[""]},"isRegistered":{"type":"boolean"}},)"
              R"("examples":[{}]})");
}

// A plain type becomes nullable by listing two types. A reference has no type of its own to
// extend, so it is paired with a null schema under oneOf.
TEST(Schema, NullableFormsAndReferences) {
    EXPECT_EQ(Schema::nullable("string").example("127.0.0.1").to_json().dump(),
              R"({"type":["string","null"],"examples":["127.0.0.1"]})");
    EXPECT_EQ(Schema::one_of({Schema::null(), Schema::ref("AiFeatures")}).to_json().dump(),
              R"({"oneOf":[{"type":"null"},{"$ref":"#/components/schemas/AiFeatures"}]})");
    // A reference object carries nothing else.
    EXPECT_EQ(Schema::ref("X").example(1).to_json().dump(), R"({"$ref":"#/components/schemas/X"})");
}

// The second call for "a" changes its type and also withdraws it from "required", which leaves
// only "b" there. A leftover entry would demand a property now declared optional.
TEST(Schema, ReplacingAPropertyKeepsOneEntryAndUpdatesRequired) {
    auto schema = Schema::object();
    schema.property("a", Schema::string(), Required::yes).property("b", Schema::string(), Required::yes);
    schema.property("a", Schema::boolean(), Required::no);
    EXPECT_EQ(schema.to_json().dump(),
              R"({"type":"object","required":["b"],"properties":{"a":{"type":"boolean"},"b":{"type":"string"}}})");
    // Equality does not depend on the order in which the properties were added: here "b" comes
    // first and there is no replacement, yet both are equal.
    EXPECT_EQ(schema, Schema::object()
                          .property("b", Schema::string(), Required::yes)
                          .property("a", Schema::boolean(), Required::no));
    EXPECT_NE(schema, Schema::object());
}

// The written order is type, format, minimum, contentMediaType where present, and examples last,
// whichever call came first.
TEST(Schema, EnumerationsFormatsAndBoundsInFixedOrder) {
    // Called in the reverse of the written order.
    EXPECT_EQ(Schema::integer().minimum(0).format("int64").example(1).to_json().dump(),
              R"({"type":"integer","format":"int64","minimum":0,"examples":[1]})");
    EXPECT_EQ(Schema::string().content_media_type("application/octet-stream").format("binary").to_json().dump(),
              R"({"type":"string","format":"binary","contentMediaType":"application/octet-stream"})");
    // Enumerations keep the given order, not byte order.
    EXPECT_EQ(Schema::string_enum({"light", "dark"}).to_json().dump(), R"({"type":"string","enum":["light","dark"]})");
    // A bound of zero is written, and as an integer.
    EXPECT_TRUE(Schema::integer().minimum(0).to_json().at("minimum").is_number_integer());
    // A minimum of zero must stay distinct from no minimum, also when schemas are compared.
    EXPECT_NE(Schema::integer().minimum(0), Schema::integer());
}

// The cloud records as the API document shows them.
TEST(RecordSchemas, CloudRecordsReferTheirComponentsAndShowExamples) {
    const auto status = records::tesselo_service_status_schema().to_json();
    EXPECT_EQ(status["properties"]["connection"].dump(), R"({"$ref":"#/components/schemas/TesseloConnection"})");
    const auto credentials = records::tesselo_credentials_schema().to_json();
    // Only the length of the sample password is fixed, so its text may change as long as it keeps
    // 15 characters.
    EXPECT_EQ(credentials["properties"]["password"]["examples"][0].get<std::string>().size(), 15u);
    EXPECT_EQ(credentials["properties"]["email"]["examples"][0], "user@example.com");
    EXPECT_EQ(records::tesselo_details_schema().to_json()["properties"]["url"]["examples"][0],
              "https://tesselo.example.com");
}

}  // namespace
}  // namespace kestrino::schema
