/*
 * Pins the JSON of the schema builders by comparing it with literal text. Where the whole dump is
 * compared, the text is compact, so key order, formats and example values all count, and an added
 * field or example fails the test. Elsewhere a single member such as "required" is looked up and
 * compared as a parsed value.
 */
#include "service/discovery/discovery_schema.hpp"

#include <gtest/gtest.h>

namespace kestrino::service::discovery {
namespace {

TEST(DiscoverySchema, StatusPartsAreRequiredPlainObjects) {
    EXPECT_EQ(auto_scanner_status_schema().to_json().dump(),
              R"({"type":"object","required":["isActive","lastScanTime","scanIntervalMs"],"properties":{)"
              R"("isActive":{"type":"boolean","examples":[true]},)"
              R"("lastScanTime":{"type":"string","examples":["2022-01-20T13:44:12"]},)"
              R"("scanIntervalMs":{"type":"integer","format":"int64","minimum":0,"examples":[1000]}}})");
    EXPECT_EQ(protocol_state_schema().to_json().dump(),
              R"({"type":"object","required":["available","details"],"properties":{)"
              R"("available":{"type":"boolean","examples":[true]},)"
              R"("details":{"type":"string","examples":["169.254.79.72:33002"]}}})");
    EXPECT_EQ(app_notification_schema().to_json().dump(),
              R"({"type":"object","required":["creationTime","message"],"properties":{)"
              R"("creationTime":{"type":"string","examples":["2022-01-20T13:44:12"]},)"
              R"("message":{"type":"string","examples":["Localizing success"]}}})");
}

TEST(DiscoverySchema, AdaptersAndRequestBodiesListEveryPropertyAsRequired) {
    // The two orders differ on purpose of the comparison: "required" runs mac, name, addresses,
    // gateways, while the keys under "properties" run alphabetically. The addresses are only
    // referenced here by $ref, which is why NicAddress gets its own check below.
    EXPECT_EQ(nic_info_schema().to_json().dump(),
              R"({"type":"object","required":["mac","name","addresses","gateways"],"properties":{)"
              R"("addresses":{"type":"array","items":{"$ref":"#/components/schemas/NicAddress"}},)"
              R"("gateways":{"type":"array","items":{"type":"string"},"examples":[[]]},)"
              R"("mac":{"type":"string","examples":["00:11:22:33:44:55:66"]},)"
              R"("name":{"type":"string","examples":["lan1"]}}})");
    EXPECT_EQ(nic_address_schema().to_json()["required"], nlohmann::ordered_json::parse(R"(["ip","subnetMask"])"));
    // JSON arrays compare element by element, so swapping two names fails this just as a missing
    // name does.
    EXPECT_EQ(device_configure_options_schema().to_json()["required"],
              nlohmann::ordered_json::parse(
                  R"(["name","networkMethod","ip","defaultGateway","subnetMask","username","password"])"));
    EXPECT_EQ(device_configure_options_schema().to_json()["properties"]["password"].dump(),
              R"({"type":"string","examples":[""]})");
    EXPECT_EQ(device_localize_options_schema().to_json().dump(),
              R"({"type":"object","required":["username","password"],"properties":{)"
              R"("password":{"type":"string"},"username":{"type":"string"}}})");
}

}  // namespace
}  // namespace kestrino::service::discovery
