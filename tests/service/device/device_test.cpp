/*
 * Pins down how a device is turned into text and compared. The tests start from the sample device
 * or the sample cloud part, change the fields they are about, and compare the result with a
 * literal. The JSON tests share one prefix that ends just before the cloud fields, so a literal
 * spells out only the part that differs. The debug form is checked separately, because it shows
 * fields that the JSON leaves out and writes times and optional values differently. The last tests
 * cover equality, copying and the key that looks into a device.
 */
#include "service/device/device.hpp"
#include "service/device/device_json.hpp"

#include "service/device/sample_device.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cstdint>

namespace kestrino::service::device {
namespace {

using namespace std::chrono_literals;
using test::sample_ai_features;
using test::sample_device;
using test::sample_instant;

// The object is opened here but not closed: each expected text adds its own cloud fields and the
// final brace. Values and key order must match sample_device() exactly, so a change to the sample
// has to be repeated here.
const std::string kDeviceHead =
    R"({"id":"A1_7","name":"Cam \"front\"","hwVersion":"rev. 2","fwVersion":"1.4.0","articleNumber":"A1",)"
    R"("serialNumber":"7","manufactureDate":"2022-01-20T13:44:12","manufacturer":"Maker","type":"camera",)"
    R"("url":"http://192.0.2.10/","networkMethod":"DHCP","deviceState":"ACTIVE","statusStringDetails":["ok","warm"],)"
    R"("supportsDHCP":true,"supportsPersistentIP":false,"supportsLocalize":true,"mac":"11:22:33:44:55:66",)"
    R"("ip":"192.168.0.10","subnetMask":"255.255.255.0","defaultGateway":"192.168.0.1","isProcessing":true,)"
    R"("isRebooting":false,"isMissing":false,"isFavorite":true,"isAccessible":true,"isAuthentication":false,)"
    R"("ipOfAssociatedNic":"192.168.0.2","lastSeen":"2022-01-20T13:44:12.500+01:00",)"
    R"("processingStartedTime":"2022-01-20T12:44:12Z")";

TEST(DeviceJson, WithoutCloudPartLeavesTheKeyOut) {
    // The sample has no cloud part, and then the aiFeatures key is absent altogether instead of
    // being written as null.
    EXPECT_EQ(device_to_json(sample_device()), kDeviceHead + R"(,"supportsAI":false})");
}

TEST(DeviceJson, WritesTheCloudPartWithItsTimes) {
    auto d = sample_device();
    d.supports_ai = true;
    d.ai_features = sample_ai_features();
    // Both times come from the instant 12:44:12 UTC. With an offset of -2 h the first reads
    // 10:44:12-02:00, while the second has offset zero, which is written as Z, and its extra
    // microsecond brings out six decimals.
    EXPECT_EQ(device_to_json(d),
              kDeviceHead + R"(,"supportsAI":true,"aiFeatures":{"kestrinoIp":"192.168.0.2",)"
                            R"("isConnectedToLocalKestrino":true,"tesseloStatus":{"isRegistered":true,"error":""},)"
                            R"("lastImageReceivedByKestrino":"2022-01-20T10:44:12-02:00",)"
                            R"("lastDataExchangedWithTesselo":"2022-01-20T12:44:12.000001Z"}})");
}

TEST(DeviceJson, CloudPartWithoutHubAddressOrTimesWritesNullAndNoTimes) {
    auto d = sample_device();
    d.supports_ai = true;
    // The initializer leaves the hub address and both times empty. They are treated differently:
    // the address keeps its key with a null value, while the keys of the times disappear.
    d.ai_features = AiFeatures{.tesselo_status = {.is_registered = false, .error = "Unauthorized"}};
    EXPECT_EQ(device_to_json(d),
              kDeviceHead + R"(,"supportsAI":true,"aiFeatures":{"kestrinoIp":null,)"
                            R"("isConnectedToLocalKestrino":false,)"
                            R"("tesseloStatus":{"isRegistered":false,"error":"Unauthorized"}}})");
}

TEST(DeviceJson, ShouldProcessIsNeverWritten) {
    auto d = sample_device();
    const auto before = device_to_json(d);
    d.should_process = true;
    EXPECT_EQ(device_to_json(d), before);
    // Comparing the two texts alone would also pass if the key were written with a constant value,
    // so its absence is checked as well.
    EXPECT_EQ(before.find("shouldProcess"), std::string::npos);
}

TEST(DeviceJson, InvalidUtf8FromADeviceIsReplacedNotFatal) {
    auto d = sample_device();
    // The byte FF cannot occur in UTF-8. It has to come out as EF BF BD, the encoding of the
    // replacement character U+FFFD, because a strict dump would throw and one odd device name
    // would cost the whole text.
    d.name = "bad\xFF";
    const auto text = device_to_json(d);
    EXPECT_NE(text.find("\"name\":\"bad\xEF\xBF\xBD\""), std::string::npos);
}

// The text is written without a tree, but byte for byte as the tree dumps, whatever a device's
// texts hold; appended after what the output already has.
TEST(DeviceJson, WrittenTextIsTheTreeDump) {
    // Covers the empty text, JSON escapes, control characters, sequences of two, three and four
    // bytes, an invalid byte and a sequence cut off before its last byte. The zero byte is added
    // separately because a string built from a plain literal ends at the first zero.
    const std::string texts[] = {"",
                                 "plain",
                                 "quote \" backslash \\ slash /",
                                 std::string{"\b\f\n\r\t\x01\x1f\x7f"} + std::string(1, '\0'),
                                 "Z\xC3\xBCrich \xE2\x9C\x93 \xF0\x9F\x98\x80",
                                 "bad\xFF",
                                 "cut \xE2\x82"};
    for (const auto& text : texts) {
        auto d = sample_device();
        d.name = text;
        // The text goes into a plain field, a list element and the nested cloud error, so each of
        // these places has to escape it in the same way.
        d.status_string_details = {"ok", text};
        d.supports_ai = true;
        d.ai_features = sample_ai_features();
        d.ai_features->tesselo_status.error = text;
        // The bracket stands for output that is already there. It must survive, since the function
        // appends and does not assign.
        std::string out = "[";
        append_device_json(out, d);
        // The ordered variant keeps keys in the order of insertion. The default json type sorts
        // them, and the comparison would then fail on order alone.
        const nlohmann::ordered_json tree = d;
        EXPECT_EQ(out, "[" + tree.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)) << text;
    }
}

struct MethodCase {
    // A raw number and not an enumerator, so that values without a name of their own can be tried
    // too.
    std::int8_t stored;
    const char* json;
    const char* debug;
};

class NetworkMethodNames : public testing::TestWithParam<MethodCase> {};

TEST_P(NetworkMethodNames, MapStoredValuesToNames) {
    const auto method = static_cast<NetworkMethod>(GetParam().stored);
    EXPECT_EQ(network_method_json_name(method), GetParam().json);
    EXPECT_EQ(debug_form(method), GetParam().debug);
    auto d = sample_device();
    d.network_method = method;
    EXPECT_NE(device_to_json(d).find(std::string{"\"networkMethod\":\""} + GetParam().json + "\""), std::string::npos);
}

// Only 0 and 1 have specific names. The neighbours -1 and 2 and the lowest 8-bit value, -128, must
// all fall back to unknown.
INSTANTIATE_TEST_SUITE_P(Device, NetworkMethodNames,
                         testing::Values(MethodCase{-1, "UNKNOWN", "Unknown"}, MethodCase{0, "PERSISTENT_IP", "PersistentIp"},
                                         MethodCase{1, "DHCP", "Dhcp"}, MethodCase{2, "UNKNOWN", "Unknown"},
                                         MethodCase{-128, "UNKNOWN", "Unknown"}));

TEST(DeviceDebugForm, ListsEveryFieldInDeclarationOrder) {
    auto d = sample_device();
    d.should_process = true;
    d.name = "line\nbreak";
    d.ai_features = AiFeatures{.kestrino_ip = std::nullopt,
                               .is_connected_to_local_kestrino = false,
                               .tesselo_status = {.is_registered = false, .error = "e"},
                               .last_image_received_by_kestrino = util::LocalDateTime{sample_instant(), 0s},
                               .last_data_exchanged_with_tesselo = std::nullopt};
    // Texts are quoted and escaped, so the line break in the name shows as a backslash and an n,
    // while addresses and times stand bare. Offset zero is written +00:00 here, not Z as in the
    // JSON. The cloud part is listed although supports_ai is false, because the form shows fields
    // as they are.
    EXPECT_EQ(debug_form(d),
              R"(Device { id: "A1_7", name: "line\nbreak", hw_version: "rev. 2", fw_version: "1.4.0", )"
              R"(article_number: "A1", serial_number: "7", manufacture_date: "2022-01-20T13:44:12", )"
              R"(manufacturer: "Maker", dev_type: "camera", url: "http://192.0.2.10/", network_method: Dhcp, )"
              R"(device_state: "ACTIVE", status_string_details: ["ok", "warm"], supports_dhcp: true, )"
              R"(supports_persistent_ip: false, supports_localize: true, mac: "11:22:33:44:55:66", )"
              R"(ip: 192.168.0.10, subnet_mask: 255.255.255.0, default_gateway: 192.168.0.1, should_process: true, )"
              R"(is_processing: true, is_rebooting: false, is_missing: false, is_favorite: true, is_accessible: true, )"
              R"(is_authentication: false, ip_of_associated_nic: 192.168.0.2, )"
              R"(last_seen: 2022-01-20T13:44:12.500+01:00, processing_started_time: 2022-01-20T12:44:12+00:00, )"
              R"(supports_ai: false, ai_features: Some(AiFeatures { kestrino_ip: None, )"
              R"(is_connected_to_local_kestrino: false, tesselo_status: DeviceTesseloStatus { is_registered: false, )"
              R"(error: "e" }, last_image_received_by_kestrino: Some(2022-01-20T12:44:12+00:00), )"
              R"(last_data_exchanged_with_tesselo: None }) })");
    d.ai_features.reset();
    EXPECT_TRUE(debug_form(d).ends_with("supports_ai: false, ai_features: None }"));
}

TEST(AiFeaturesEquality, ComparesInstantsNotOffsetsAndEveryOtherField) {
    const auto a = sample_ai_features();
    auto shifted = a;
    // The same instant seen from +09:00 reads 21:44:12 instead of 10:44:12, and the two must still
    // be equal.
    shifted.last_image_received_by_kestrino =
        util::LocalDateTime{a.last_image_received_by_kestrino->instant(), 9h};
    EXPECT_EQ(a, shifted);

    auto later = a;
    // The sample is at one microsecond past the instant, so this differs by a single microsecond.
    later.last_data_exchanged_with_tesselo = util::LocalDateTime{sample_instant() + 2us, 0s};
    auto without_time = a;
    without_time.last_image_received_by_kestrino.reset();
    auto other_hub = a;
    other_hub.kestrino_ip = Ipv4{{10, 0, 0, 1}};
    auto no_hub = a;
    no_hub.kestrino_ip.reset();
    auto error = a;
    error.tesselo_status.error = "x";
    auto unregistered = a;
    unregistered.tesselo_status.is_registered = false;
    auto disconnected = a;
    disconnected.is_connected_to_local_kestrino = false;
    // Each variant differs from the sample in one field only, so a field forgotten in the
    // comparison makes exactly its own variant fail.
    for (const auto& other : {later, without_time, other_hub, no_hub, error, unregistered, disconnected})
        EXPECT_NE(a, other) << debug_form(other);
}

TEST(Device, CloneIsADeepEqualCopy) {
    auto d = sample_device();
    d.ai_features = sample_ai_features();
    // A hundred characters exceed the inline buffer of common string implementations, so the copy
    // needs memory of its own.
    d.status_string_details.push_back(std::string(100, 'x'));
    auto copy = device_clone(d);
    EXPECT_EQ(copy, d);
    copy.status_string_details.front() = "changed";
    copy.ai_features->tesselo_status.error = "changed";
    EXPECT_EQ(d.status_string_details.front(), "ok");
    EXPECT_EQ(d.ai_features->tesselo_status.error, "");
    EXPECT_NE(copy, d);

    // The key borrows its characters from the device. It must not be used after the device is gone
    // or its numbers have been changed.
    const auto key = device_key(d);
    EXPECT_EQ(key, (DeviceKey{"A1", "7"}));
    EXPECT_EQ(key.article_number.data(), d.article_number.data());  // a view, not a copy
}

}  // namespace
}  // namespace kestrino::service::device
