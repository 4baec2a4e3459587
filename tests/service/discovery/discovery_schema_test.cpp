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

}  // namespace
}  // namespace kestrino::service::discovery
