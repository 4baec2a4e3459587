/*
 * Holds the published schema of a device against the JSON that the device code writes, so the two
 * cannot drift apart unnoticed. One helper builds a device with its cloud part filled in and
 * another collects the component schemas. The tests then compare key sets, required lists and
 * exact text, and finally follow each reference to a component that has been appended.
 */
#include "service/device/device_schema.hpp"

#include "service/device/device.hpp"
#include "service/device/sample_device.hpp"
#include "support/json_keys.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace kestrino::service::device {
namespace {

using Json = nlohmann::ordered_json;
using kestrino::test::keys_of;

// Schema properties are sorted by name while the record keeps its field order, so keys are
// compared as sets.
std::set<std::string> as_set(const std::vector<std::string>& keys) { return {keys.begin(), keys.end()}; }

// A device whose JSON form shows every key, the optional ones included.
Json full_device_json() {
    auto d = test::sample_device();
    d.supports_ai = true;
    d.ai_features = test::sample_ai_features();
    return Json::parse(device_to_json(d));
}

schema::NamedSchemas components() {
    schema::NamedSchemas schemas;
    // Appends AiFeatures first and DeviceTesseloStatus second; the tests below index the parts in
    // that order.
    ai_features_schema(schemas);
    return schemas;
}

TEST(DeviceSchema, DocumentsExactlyTheKeysOfTheJsonForm) {
    const auto device_json = full_device_json();
    const auto schema = device_schema().to_json();

    // Properties are written by name; "required" follows the record's order without aiFeatures.
    EXPECT_EQ(as_set(keys_of(schema.at("properties"))), as_set(keys_of(device_json)));
    auto required_keys = keys_of(device_json);
    // The pop_back below drops whatever key is last, so this must be the optional aiFeatures. A
    // field written after it stops the test here.
    ASSERT_EQ(required_keys.back(), "aiFeatures");
    required_keys.pop_back();
    EXPECT_EQ(schema.at("required").get<std::vector<std::string>>(), required_keys);
    // The fixed count catches a field added or removed on both sides at once, which the comparison
    // above would let through.
    EXPECT_EQ(required_keys.size(), 30u);

    const auto parts = components();
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].name, "AiFeatures");
    EXPECT_EQ(parts[1].name, "DeviceTesseloStatus");
    const auto& ai_json = device_json.at("aiFeatures");
    const auto ai_schema = parts[0].schema.to_json();
    EXPECT_EQ(as_set(keys_of(ai_schema.at("properties"))), as_set(keys_of(ai_json)));
    // JSON arrays compare element by element, so the order counts too. The hub address and both
    // activity times stay optional.
    EXPECT_EQ(ai_schema.at("required"), Json::parse(R"(["isConnectedToLocalKestrino","tesseloStatus"])"));
    const auto status_schema = parts[1].schema.to_json();
    EXPECT_EQ(as_set(keys_of(status_schema.at("properties"))), as_set(keys_of(ai_json.at("tesseloStatus"))));
    EXPECT_EQ(status_schema.at("required"), Json::parse(R"(["isRegistered","error"])"));
}

TEST(DeviceSchema, WritesTheCloudSchemasExactly) {
    const auto parts = components();
    // Comparing the dumped text also fixes the order of members, which a comparison of key sets
    // would miss. Only kestrinoIp admits null; the two times are plain strings, although they are
    // not required.
    EXPECT_EQ(parts[0].schema.to_json().dump(),
              R"({"type":"object","required":["isConnectedToLocalKestrino","tesseloStatus"],"properties":{)"
              R"("isConnectedToLocalKestrino":{"type":"boolean","examples":[true]},)"
              R"("kestrinoIp":{"type":["string","null"],"examples":["127.0.0.1"]},)"
              R"("lastDataExchangedWithTesselo":{"type":"string","examples":["2022-01-20T13:44:12"]},)"
              R"("lastImageReceivedByKestrino":{"type":"string","examples":["2022-01-20T13:44:12"]},)"
              R"("tesseloStatus":{"$ref":"#/components/schemas/DeviceTesseloStatus"}}})");
    // "properties" by name puts error first; "required" keeps the field order.
    EXPECT_EQ(parts[1].schema.to_json().dump(),
              R"({"type":"object","required":["isRegistered","error"],"properties":{)"
              R"("error":{"type":"string","examples":[""]},"isRegistered":{"type":"boolean","examples":[true]}}})");
}

TEST(DeviceSchema, PropertyFormsOfTheDevice) {
    const auto properties = device_schema().to_json().at("properties");
    // The cloud part is null or a reference by name, so the document also needs the components
    // that ai_features_schema appends.
    EXPECT_EQ(properties.at("aiFeatures").dump(),
              R"({"oneOf":[{"type":"null"},{"$ref":"#/components/schemas/AiFeatures"}]})");
    EXPECT_EQ(properties.at("statusStringDetails").dump(),
              R"({"type":"array","items":{"type":"string"},"examples":[[]]})");
    EXPECT_EQ(properties.at("type").dump(), R"({"type":"string","examples":[""]})");
    EXPECT_EQ(properties.at("processingStartedTime").dump(), R"({"type":"string","examples":["2022-01-20T13:44:12"]})");
    EXPECT_EQ(properties.at("ip").dump(), R"({"type":"string","examples":["0.31.44.0"]})");
    // Iterating a JSON object yields its values. A property without a "type", such as aiFeatures
    // with its oneOf, gives the default "" and is not counted.
    const auto booleans = std::count_if(properties.begin(), properties.end(),
                                        [](const Json& p) { return p.value("type", "") == "boolean"; });
    const auto booleans_with_examples = std::count_if(properties.begin(), properties.end(), [](const Json& p) {
        return p.value("type", "") == "boolean" && p.contains("examples");
    });
    EXPECT_EQ(booleans, 10);
    // The device's own booleans carry no examples, unlike those in the two cloud schemas.
    EXPECT_EQ(booleans_with_examples, 0);
    EXPECT_EQ(properties.at("isMissing").dump(), R"({"type":"boolean"})");
}

TEST(DeviceSchema, EveryReferenceNamesAnAppendedComponent) {
    schema::NamedSchemas schemas{{"Earlier", schema::Schema::string()}};
    ai_features_schema(schemas);
    ai_features_schema(schemas);
    // One earlier entry plus two from each call makes five. The function appends without looking
    // for duplicates and leaves existing entries alone, so a caller that wants each component once
    // must call it once.
    ASSERT_EQ(schemas.size(), 5u);
    EXPECT_EQ(schemas[0].name, "Earlier");
    EXPECT_EQ(schemas[0].schema, schema::Schema::string());
    // Entries 1 and 3 are the two copies of AiFeatures, entries 2 and 4 those of
    // DeviceTesseloStatus.
    EXPECT_EQ(schemas[1].schema, schemas[3].schema);
    EXPECT_EQ(schemas[2].schema, schemas[4].schema);

    std::set<std::string> names;
    for (const auto& entry : schemas) names.insert(schema::component_ref(entry.name));
    std::vector<std::string> refs;
    // A lambda cannot name itself, so it is passed in as its own first argument. It descends into
    // arrays as well as objects, which is how the reference inside oneOf is found.
    const auto collect = [&](const auto& self, const Json& j) -> void {
        if (j.is_object() && j.contains("$ref")) refs.push_back(j.at("$ref").get<std::string>());
        if (j.is_structured())
            for (const auto& child : j) self(self, child);
    };
    collect(collect, device_schema().to_json());
    for (const auto& entry : schemas) collect(collect, entry.schema.to_json());
    // With no references collected, the loop below would pass without checking anything.
    ASSERT_FALSE(refs.empty());
    for (const auto& ref : refs) EXPECT_TRUE(names.contains(ref)) << ref;
    EXPECT_EQ(device_schema(), device_schema());
}

}  // namespace
}  // namespace kestrino::service::device
