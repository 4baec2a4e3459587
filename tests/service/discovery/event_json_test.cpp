/*
 * Turns discovery, configuration and localize replies into JSON text with event_to_json, reads
 * such text back with two strict readers, and checks both directions. The writer tests build a
 * reply, wrap it with with_nic and compare the resulting text or its parsed tree. The table-driven
 * reader tests mostly take a small valid text, change a spot in it and state whether the reader
 * accepts the whole. A one-pass reader that fills a reused record runs over the same discovery
 * table and has to agree with the strict reader. The parsing of IPv4 texts has its own test.
 */
#include "service/discovery/bridge/event_json.hpp"
#include "service/discovery/event_messages.hpp"
#include "service/device/ipv4_text.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace kestrino::service::discovery {
namespace {

using bridge::event_to_json;

ds::event_with_metadata with_nic(std::unique_ptr<ds::event> message, std::string nic = "198.51.100.1") {
    return ds::event_with_metadata{std::move(message), "198.51.100.2", std::move(nic)};
}

// The worked example of a device reply: every field set from the library.
std::unique_ptr<ds::discovery_response> example_reply(const std::vector<std::string>& info = {"Ready"}) {
    // The host ID, the network's nic_name and aiGatewaySettingsActive are not set here, yet the
    // text below shows them as "" and false: the writer emits these keys in any case.
    auto r = std::make_unique<ds::discovery_response>();
    r->set_request_id("7d444840-9dc0-11d1-b245-5ffdce74fad2");
    r->set_ai_gateway_status({.active = true, .connected_to = "192.168.100.5"});
    r->set_article_number("A-123");
    r->set_authentication(true);
    r->set_capability(11);
    // Lines keep the order of the vector, and an empty vector leaves the reply without info lines.
    for (const auto& line : info) r->append_info_message(line);
    r->set_state(DeviceAdministrationFbbApi::DeviceState_ACTIVE);
    r->set_status_value(0);
    r->set_device_type("Camera");
    r->set_device_url("192.168.100.17");
    r->set_device_firmware("1.4.2");
    r->set_hardware_version("B");
    r->set_mac("00:11:22:AA:BB:CC");
    r->set_manufacture_date("2023-05-04");
    r->set_manufacturer("Example Works");
    r->set_gateway("192.168.100.1");
    r->set_ip("192.168.100.17");
    r->set_mask("255.255.255.0");
    r->set_network_method(sdk::system::network_method_type::PERSISTENT_IP);
    r->set_serial_number("S-077");
    // The quotes and the backslash need escapes in JSON, while the ü has to pass through as plain
    // UTF-8.
    r->set_user_defined_name("Line 3 \"inspection\" \\ Zürich");
    return r;
}

// The exact output for example_reply: four spaces of indent and keys in byte order, which is why
// "manufactureDate" stands before "manufacturer" (the capital D sorts before the small r). In this
// raw string the backslashes are part of the JSON text itself. The text also serves as a reader
// case, so a change here affects the writer and the reader tests alike.
constexpr const char* kExampleText = R"({
    "action": "REPLY",
    "id": "7d444840-9dc0-11d1-b245-5ffdce74fad2",
    "ipOfAssociatedNic": "198.51.100.1",
    "results": {
        "deviceDetails": {
            "aiGatewaySettingsActive": false,
            "aiGatewayStatus": {
                "active": true,
                "connectedTo": "192.168.100.5"
            },
            "articleNumber": "A-123",
            "authentication": true,
            "capabilities": 11,
            "deviceStatus": {
                "info": [
                    "Ready"
                ],
                "state": "ACTIVE",
                "value": 0
            },
            "deviceType": "Camera",
            "deviceUrl": "192.168.100.17",
            "firmwareVersion": "1.4.2",
            "hardwareVersion": "B",
            "hostID": "",
            "mac": "00:11:22:AA:BB:CC",
            "manufactureDate": "2023-05-04",
            "manufacturer": "Example Works",
            "network": {
                "gateway": "192.168.100.1",
                "ip": "192.168.100.17",
                "mask": "255.255.255.0",
                "method": "PERSISTENT_IP",
                "nic_name": ""
            },
            "serialNumber": "S-077",
            "userDefinedName": "Line 3 \"inspection\" \\ Zürich"
        }
    }
})";

// Goes the full way round: the reply is written, compared as a whole, then parsed, so that a field
// written under one key and read under another shows up.
TEST(EventText, DiscoveryReplyIsWrittenWithSortedKeysAndReadBackExactly) {
    const auto text = event_to_json(with_nic(example_reply()));
    // An assertion that stops the test, because the next lines dereference the result.
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, kExampleText);

    auto read = parse_discovery_response(*text);
    ASSERT_TRUE(read) << read.error().message();
    const auto& d = read->results.device_details;
    EXPECT_EQ(read->action, "REPLY");
    EXPECT_EQ(read->id, "7d444840-9dc0-11d1-b245-5ffdce74fad2");
    // Addresses come back as parsed values and not as text, so these comparisons also show that
    // the dotted form was understood.
    EXPECT_EQ(read->ip_of_associated_nic, boost::asio::ip::make_address_v4("198.51.100.1"));
    EXPECT_EQ(d.ai_gateway_status, (AiGatewayStatus{.active = true, .connected_to = boost::asio::ip::make_address_v4("192.168.100.5")}));
    EXPECT_EQ(d.capabilities, 11u);
    EXPECT_EQ(d.device_status, (DeviceStatus{.info = {"Ready"}, .state = "ACTIVE", .value = 0}));
    EXPECT_EQ(d.network, (Network{.gateway = boost::asio::ip::make_address_v4("192.168.100.1"), .ip = boost::asio::ip::make_address_v4("192.168.100.17"),
                                  .mask = boost::asio::ip::make_address_v4("255.255.255.0"), .method = NetworkMethod::PersistentIp}));
    // The reader has undone the escapes: the value equals what example_reply set, not the escaped
    // form in the text.
    EXPECT_EQ(d.user_defined_name, "Line 3 \"inspection\" \\ Zürich");
    EXPECT_EQ(d.host_id, "");
    EXPECT_TRUE(d.authentication);
    // A discovery reply never reads as a configure or localize reply.
    EXPECT_FALSE(parse_device_response(*text));
}

TEST(EventText, DiscoveryReplyNamesTheSizeOfItsDatagramWhenKnown) {
    auto event = with_nic(example_reply());
    // The size belongs to the event and not to the reply inside it. Left unset, as in the first
    // test, it produces no key at all.
    event.datagram_size = 731;
    const auto text = event_to_json(event);
    ASSERT_TRUE(text);
    // Checks the place as well as the value: in sorted order "datagramSize" falls between "action"
    // and "id".
    EXPECT_THAT(*text, testing::StartsWith("{\n    \"action\": \"REPLY\",\n    \"datagramSize\": 731,\n    \"id\""));
    auto read = parse_discovery_response(*text);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(read->datagram_size, 731u);
    // A text without the key is still valid and reads as no size, which differs from a size of 0.
    EXPECT_EQ(parse_discovery_response(kExampleText)->datagram_size, std::nullopt);

    // Only discovery replies carry it.
    auto configured = std::make_unique<ds::configuration_response>();
    configured->set_request_id("7d444840-9dc0-11d1-b245-5ffdce74fad2");
    auto device_event = with_nic(std::move(configured));
    // The size is set on purpose, so that its absence from the text comes from the kind of message
    // and not from an unknown size.
    device_event.datagram_size = 120;
    EXPECT_THAT(event_to_json(device_event).value(), testing::Not(testing::HasSubstr("datagramSize")));
}

// Both kinds of reply share one text shape and one reader; they differ in the key under "results",
// which is "configuration" for one and "localize" for the other.
TEST(EventText, ConfigureAndLocalizeRepliesCarryTheirResultByName) {
    auto configure = std::make_unique<ds::configuration_response>();
    configure->set_request_id("0f8fad5b-d9cb-469f-a165-70867728950e");
    configure->set_article_number("1110001");
    configure->set_serial_number("24010042");
    configure->set_result(sdk::system::operation_result::ACCEPTED);
    const auto text = event_to_json(with_nic(std::move(configure)));
    ASSERT_TRUE(text);
    // The result is written by its name, not its number, and there is no "localize" key beside it.
    EXPECT_EQ(*text, R"({
    "action": "REPLY",
    "articleNumber": "1110001",
    "id": "0f8fad5b-d9cb-469f-a165-70867728950e",
    "ipOfAssociatedNic": "198.51.100.1",
    "results": {
        "configuration": "ACCEPTED"
    },
    "serialNumber": "24010042"
})");
    // The counterpart of the check in the first test: this text has no "deviceDetails", so it must
    // not pass as a discovery reply.
    EXPECT_FALSE(parse_discovery_response(*text));

    auto localize = std::make_unique<ds::localize_response>();
    // Article and serial number stay unset, and the id is no UUID. The reader accepts the text all
    // the same, so it checks that these fields are present and not what they look like.
    localize->set_request_id("x");
    localize->set_result(sdk::system::operation_result::UNKNOWN);
    auto read = parse_device_response(*event_to_json(with_nic(std::move(localize))));
    ASSERT_TRUE(read) << read.error().message();
    // UNKNOWN is a real name in the table and reads as a value, whereas the missing
    // "configuration" reads as nothing. The two must not be merged.
    EXPECT_EQ(read->results, (ConfigurationResult{.configuration = std::nullopt, .localize = OperationResult::Unknown}));

    // A result outside the table is written as "" and no reader takes it.
    auto odd = std::make_unique<ds::localize_response>();
    // The cast produces a value that has no name. Writing still succeeds, so the mismatch surfaces
    // at the reader and not at the writer.
    odd->set_result(static_cast<sdk::system::operation_result>(9));
    const auto odd_text = event_to_json(with_nic(std::move(odd)));
    ASSERT_TRUE(odd_text);
    EXPECT_THAT(*odd_text, testing::HasSubstr(R"("localize": "")"));
    EXPECT_FALSE(parse_device_response(*odd_text));
}

// Values without a name must not stop the writer. It puts "" in their place and carries plain
// numbers through unchanged.
TEST(EventText, EnumerationsOutsideTheirTablesAreWrittenEmpty) {
    auto reply = example_reply();
    reply->set_state(static_cast<DeviceAdministrationFbbApi::DeviceState>(7));
    reply->set_status_value(-1);
    // The largest 32-bit unsigned value. Passed through a signed 32-bit type it would come out as
    // -1 and fail the comparison below.
    reply->set_capability(4294967295u);
    const auto text = *event_to_json(with_nic(std::move(reply)));
    // Parsed with the general JSON parser, since the strict reader refuses this text and could not
    // show the single fields.
    const auto tree = nlohmann::json::parse(text);
    const auto& details = tree["results"]["deviceDetails"];
    EXPECT_EQ(details["deviceStatus"]["state"], "");
    EXPECT_EQ(details["deviceStatus"]["value"], -1);
    EXPECT_EQ(details["capabilities"], 4294967295u);
    // The negative status value is refused by the reader, which holds it unsigned.
    EXPECT_FALSE(parse_discovery_response(text));

    auto dhcp = example_reply();
    // Starts from a fresh example, so the network method is the one value without a name and the
    // earlier changes play no part.
    dhcp->set_network_method(static_cast<sdk::system::network_method_type>(5));
    EXPECT_EQ(nlohmann::json::parse(*event_to_json(with_nic(std::move(dhcp))))["results"]["deviceDetails"]["network"]["method"],
              "");
}

// The two cases fail in different ways, and callers have to handle both: a request yields an empty
// result, while a text that is not UTF-8 throws.
TEST(EventText, RequestsAndTextsThatAreNotUtf8AreNotHandedOver) {
    EXPECT_FALSE(event_to_json(with_nic(std::make_unique<ds::discovery_request>())));
    auto reply = example_reply();
    // The byte C3 opens a two-byte UTF-8 sequence, but the string ends there, so the sequence is
    // incomplete.
    reply->set_user_defined_name("bad \xC3");
    EXPECT_ANY_THROW((void)event_to_json(with_nic(std::move(reply))));
}

// ---- The strict readers -------------------------------------------------------------------

// A valid discovery reply text with one spot to change: `{}` stands for extra members or changes.
std::string discovery_text(const std::string& details_extra = "", const std::string& network = R"("gateway": "0.0.0.0", "ip": "192.168.1.10", "mask": "255.255.255.0", "method": "DHCP", "nic_name": "")",
                           const std::string& top_extra = "", const std::string& status = R"("info": [], "state": "", "value": 0)") {
    // Both extras are placed in front of further members, so a non-empty one must end with a
    // comma. The network and status arguments replace the whole inside of their objects and take
    // no comma at the end. Because the standard members follow, an extra such as "mac": "m" does
    // not override the later "mac" but makes a duplicate key.
    return R"({"action": "REPLY", "id": "i", "ipOfAssociatedNic": "198.51.100.1", )" + top_extra +
           R"("results": {"deviceDetails": {)" + details_extra +
           R"("articleNumber": "a", "authentication": false, "capabilities": 0, "deviceStatus": {)" + status +
           R"(}, "deviceType": "", "deviceUrl": "", "firmwareVersion": "", "hardwareVersion": "", "hostID": "", "mac": "", "manufactureDate": "", "manufacturer": "", "network": {)" +
           network + R"(}, "serialNumber": "s", "userDefinedName": ""}}})";
}

// The plain text with another JSON value as the user-defined name.
std::string named(const std::string& name) {
    // The argument is raw JSON with its own quotes, so a case can pass escapes that a C++ string
    // value would hide.
    auto text = discovery_text();
    const std::string plain = R"("userDefinedName": "")";
    // Relies on discovery_text writing the empty name with exactly this spacing. If the pattern
    // were not found, replace would throw std::out_of_range and not return an unchanged text.
    return text.replace(text.find(plain), plain.size(), R"("userDefinedName": )" + name);
}

// The results argument is a complete JSON object with its braces, the nic is bare text that gets
// its quotes here, and a non-empty extra must end with a comma. The keys are not in sorted order,
// so the accepted cases also show that the reader does not depend on the writer's order.
std::string device_text(const std::string& results, const std::string& nic = "198.51.100.1",
                        const std::string& extra = "") {
    return R"({"action": "REPLY", "articleNumber": "a", "serialNumber": "s", "id": "i", )" + extra + R"("results": )" +
           results + R"(, "ipOfAssociatedNic": ")" + nic + R"("})";
}

// The ip is raw JSON and brings its own quotes, which lets a case pass null or add another member
// after the address. The method is bare text and is quoted here.
std::string net(const std::string& ip, const std::string& method = "DHCP") {
    return R"("gateway": "0.0.0.0", "ip": )" + ip + R"(, "mask": "255.255.255.0", "method": ")" + method +
           R"(", "nic_name": "")";
}

// The name becomes part of the test's name, so it has to be unique in the table and made of
// letters, digits and underscores.
struct DiscoveryCase {
    const char* name;
    std::string text;
    bool accepted;
};

const DiscoveryCase kDiscoveryCases[] = {
    {"plain", discovery_text(), true},
    {"blanks_after_the_value", discovery_text() + " \t\r\n", true},
    {"unknown_keys_anywhere", discovery_text(R"("aiGatewaySettingsActive": [1, {"x": null}], )",
                                             net(R"("0.0.0.0", "extra": {})"), R"("more": 1, )"),
     true},
    {"ai_status_null", discovery_text(R"("aiGatewayStatus": null, )"), true},
    {"ai_status_connected_to_empty", discovery_text(R"("aiGatewayStatus": {"active": false, "connectedTo": ""}, )"), true},
    {"status_value_at_its_top", discovery_text("", net(R"("0.0.0.0")"), "", R"("info": ["x", "y"], "state": "s", "value": 4294967295)"), true},
    {"trailing_text", discovery_text() + "x", false},
    {"second_value", discovery_text() + " {}", false},
    {"empty_text", "", false},
    {"duplicate_key_at_the_top", discovery_text("", net(R"("0.0.0.0")"), R"("id": "j", )"), false},
    {"duplicate_key_in_details", discovery_text(R"("mac": "m", )"), false},
    {"ip_with_leading_zero", discovery_text("", net(R"("192.168.001.010")")), false},
    {"ip_with_three_parts", discovery_text("", net(R"("192.168.1")")), false},
    {"ip_part_above_255", discovery_text("", net(R"("256.1.1.1")")), false},
    {"ip_with_blank", discovery_text("", net(R"(" 1.1.1.1")")), false},
    {"ip_null", discovery_text("", net("null")), false},
    {"unknown_method", discovery_text("", net(R"("1.1.1.1")", "STATIC")), false},
    {"empty_method", discovery_text("", net(R"("1.1.1.1")", "")), false},
    {"lower_case_method", discovery_text("", net(R"("1.1.1.1")", "dhcp")), false},
    {"status_value_negative", discovery_text("", net(R"("0.0.0.0")"), "", R"("info": [], "state": "", "value": -1)"), false},
    {"status_value_too_large", discovery_text("", net(R"("0.0.0.0")"), "", R"("info": [], "state": "", "value": 4294967296)"), false},
    {"status_value_fraction", discovery_text("", net(R"("0.0.0.0")"), "", R"("info": [], "state": "", "value": 1.0)"), false},
    {"info_not_strings", discovery_text("", net(R"("0.0.0.0")"), "", R"("info": [1], "state": "", "value": 0)"), false},
    {"connected_to_host_name", discovery_text(R"("aiGatewayStatus": {"active": true, "connectedTo": "hub.local"}, )"), false},
    {"ai_status_without_connected_to", discovery_text(R"("aiGatewayStatus": {"active": true}, )"), false},
    {"text_field_null", discovery_text(R"("hostID": null, )"), false},
    {"details_as_array", R"({"action": "REPLY", "id": "i", "ipOfAssociatedNic": "198.51.100.1", "results": {"deviceDetails": []}})", false},
    {"nic_missing", R"({"action": "REPLY", "id": "i", "results": {"deviceDetails": {}}})", false},
    {"datagram_size", discovery_text("", net(R"("0.0.0.0")"), R"("datagramSize": 1024, )"), true},
    {"datagram_size_as_text", discovery_text("", net(R"("0.0.0.0")"), R"("datagramSize": "1024", )"), false},
    {"datagram_size_negative", discovery_text("", net(R"("0.0.0.0")"), R"("datagramSize": -1, )"), false},
    {"datagram_size_null", discovery_text("", net(R"("0.0.0.0")"), R"("datagramSize": null, )"), false},
    // Forms that the one-pass reader leaves to the tree.
    {"escapes_in_a_text", named(R"("a\"b\\c\/d\n\t\u00e9\ud83d\ude00")"), true},
    {"escapes_in_an_unknown_text", discovery_text(R"("x": "\b\f\r\u0001", )"), true},
    {"escaped_key", discovery_text(R"("m\u0061nufacturer": "x", )"), false},
    {"escaped_unknown_key", discovery_text(R"("\u0078": 1, )"), true},
    {"lone_surrogate", named(R"("\ud83d")"), false},
    {"unknown_escape", named(R"("\x41")"), false},
    {"byte_order_mark", "\xEF\xBB\xBF" + discovery_text(), false},
    {"nul_inside_a_text", discovery_text(R"("x": ")" + std::string(1, '\0') + R"(", )"), false},
    {"not_utf8_in_a_text", discovery_text("\"x\": \"\xC3\x28\", "), false},
    {"control_byte_in_a_text", discovery_text("\"x\": \"\x01\", "), false},
    {"numbers_of_every_form_in_unknown_keys", discovery_text(R"("x": [-1, 0.5, 1e3, -0, 123456789012345678901234], )"), true},
    {"number_with_leading_zero", discovery_text(R"("x": 01, )"), false},
    {"datagram_size_with_exponent", discovery_text("", net(R"("0.0.0.0")"), R"("datagramSize": 1e3, )"), false},
    {"deep_unknown_value", discovery_text(R"("x": [[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]], )"), true},
    {"trailing_comma", discovery_text(R"("x": [1,], )"), false},
    {"literal_cut_short", discovery_text(R"("x": tru, )"), false},
    {"pretty_event_text", kExampleText, true},
};

// Has no state of its own; it exists to hand one table row to each test.
class DiscoveryReader : public testing::TestWithParam<DiscoveryCase> {};

TEST_P(DiscoveryReader, AcceptsOrRefusesTheWholeText) {
    const auto read = parse_discovery_response(GetParam().text);
    // The error message is asked for only when the read failed, because a successful result holds
    // no error.
    EXPECT_EQ(read.has_value(), GetParam().accepted) << (read ? "" : read.error().message());
}

// Without this name function the cases would be numbered. With it a failure reads as
// EventText/DiscoveryReader.AcceptsOrRefusesTheWholeText/plain.
INSTANTIATE_TEST_SUITE_P(EventText, DiscoveryReader, testing::ValuesIn(kDiscoveryCases),
                         [](const auto& info) { return std::string{info.param.name}; });

// The one-pass reading into a reused record agrees with the strict reader on every case, in
// either order: nothing of one reply stays behind in the next.
TEST(EventText, ReusedRecordReadsAsTheStrictReader) {
    // One record for all the calls below. Creating it inside the check would hide leftovers, which
    // are what this test looks for.
    DiscoveryResponse reused;
    // A failed assertion leaves just this lambda, so the remaining cases still run.
    auto check = [&](const DiscoveryCase& c) {
        const auto strict = parse_discovery_response(c.text);
        const bool read = read_discovery_response(c.text, reused);
        ASSERT_EQ(read, strict.has_value()) << c.name;
        // After a refusal the record's content is not compared and may be anything. The next
        // accepted text has to overwrite it completely.
        if (read) {
            EXPECT_EQ(reused, *strict) << c.name;
        }
    };
    for (const auto& c : kDiscoveryCases) check(c);
    for (auto c = std::rbegin(kDiscoveryCases); c != std::rend(kDiscoveryCases); ++c) check(*c);
}

// Keeps two kinds of absence apart: a status object whose "connectedTo" is null still exists with
// no address, whereas a missing object leaves the whole status empty.
TEST(EventText, ReaderFieldsOfOptionalParts) {
    auto none = parse_discovery_response(discovery_text(R"("aiGatewayStatus": {"active": true, "connectedTo": null}, )"));
    ASSERT_TRUE(none);
    EXPECT_EQ(none->results.device_details.ai_gateway_status, (AiGatewayStatus{.active = true, .connected_to = std::nullopt}));
    auto absent = parse_discovery_response(discovery_text());
    ASSERT_TRUE(absent);
    EXPECT_EQ(absent->results.device_details.ai_gateway_status, std::nullopt);
    EXPECT_EQ(absent->results.device_details.network.method, NetworkMethod::Dhcp);
    // The empty "deviceDetails" lacks its fields as well, yet the message must name the missing
    // top-level field.
    auto missing = parse_discovery_response(R"({"action": "REPLY", "id": "i", "results": {"deviceDetails": {}}})");
    ASSERT_FALSE(missing);
    EXPECT_THAT(missing.error().message(), testing::HasSubstr("missing field `ipOfAssociatedNic`"));
}

// The expected value has three distinct forms: no value for a refused text, an empty
// ConfigurationResult for an accepted text without results, and a filled one.
struct DeviceCase {
    const char* name;
    std::string text;
    std::optional<ConfigurationResult> read;  // nothing: refused
};

// An absent or null result is accepted, but an empty name is refused, which matches the writer's
// "" for values without a name. Names are compared with their case, so "accepted" does not count
// as "ACCEPTED". A repeated key is refused even when both values are equal.
const DeviceCase kDeviceCases[] = {
    {"configuration", device_text(R"({"configuration": "ACCEPTED"})"),
     ConfigurationResult{.configuration = OperationResult::Accepted}},
    {"localize_unknown", device_text(R"({"localize": "UNKNOWN"})"), ConfigurationResult{.localize = OperationResult::Unknown}},
    {"both", device_text(R"({"configuration": "RESERVED_IP", "localize": "BUSY"})"),
     ConfigurationResult{.configuration = OperationResult::ReservedIp, .localize = OperationResult::Busy}},
    {"empty_results", device_text("{}"), ConfigurationResult{}},
    {"null_result", device_text(R"({"configuration": null})"), ConfigurationResult{}},
    {"extra_top_level_key", device_text("{}", "198.51.100.1", R"("extra": [1, 2], )"), ConfigurationResult{}},
    {"empty_name", device_text(R"({"configuration": ""})"), std::nullopt},
    {"unknown_name", device_text(R"({"configuration": "OK"})"), std::nullopt},
    {"lower_case_name", device_text(R"({"localize": "accepted"})"), std::nullopt},
    {"number_for_name", device_text(R"({"localize": 0})"), std::nullopt},
    {"duplicate_result", device_text(R"({"localize": "BUSY", "localize": "BUSY"})"), std::nullopt},
    {"nic_with_leading_zero", device_text("{}", "198.51.100.001"), std::nullopt},
    {"id_missing", R"({"action": "REPLY", "articleNumber": "a", "serialNumber": "s", "results": {}, "ipOfAssociatedNic": "1.1.1.1"})",
     std::nullopt},
    {"trailing_text", device_text("{}") + "}", std::nullopt},
};

class DeviceReader : public testing::TestWithParam<DeviceCase> {};

TEST_P(DeviceReader, ReadsTheResultsOrRefuses) {
    const auto read = parse_device_response(GetParam().text);
    // Folds a failed read into an empty optional, so that acceptance and content are settled by
    // one comparison.
    const auto got = read ? std::optional<ConfigurationResult>{read->results} : std::nullopt;
    EXPECT_EQ(got, GetParam().read) << (read ? "" : read.error().message());
}

INSTANTIATE_TEST_SUITE_P(EventText, DeviceReader, testing::ValuesIn(kDeviceCases),
                         [](const auto& info) { return std::string{info.param.name}; });

TEST(EventText, Ipv4TextsAreReadStrictly) {
    EXPECT_EQ(device::parse_ipv4_text("0.0.0.0"), boost::asio::ip::make_address_v4("0.0.0.0"));
    EXPECT_EQ(device::parse_ipv4_text("255.255.255.255"), boost::asio::ip::make_address_v4("255.255.255.255"));
    EXPECT_EQ(device::parse_ipv4_text("10.0.0.5"), boost::asio::ip::make_address_v4("10.0.0.5"));
    // Signs, blanks and a newline at the end are included because lenient number parsing tends to
    // let them through.
    for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "01.2.3.4", "1.2.3.04", "1.2.3.256", "1..2.3", "1.2.3.4 ",
                            "+1.2.3.4", "1.2.3.-4", "1234.1.1.1", "a.b.c.d", "1.2.3.4\n"}) {
        EXPECT_EQ(device::parse_ipv4_text(bad), std::nullopt) << bad;
    }
}

// The discovery text is written directly; it must stay the tree's dump byte for byte, also for
// texts that need escapes, no info lines, a long name and a known datagram size.
TEST(EventText, DiscoveryReplyTextIsTheTreeDump) {
    // A datagram size of 0 stands for an unknown size here, and the text then has no such key.
    struct Case {
        const char* name;
        std::string user_defined_name;
        std::vector<std::string> info;
        std::size_t datagram_size;
    };
    const Case cases[] = {
        {"escapes", std::string{"tab\t nl\n cr\r bs\b ff\f \x01\x1f\x7f quote\" back\\ Zürich"}, {"Ready", "ok"}, 0},
        {"no_info_lines", "Camera", {}, 612},
        {"long_name", std::string(300, 'n'), {"a\nb"}, 1024},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = example_reply(c.info);
        reply->set_user_defined_name(c.user_defined_name);
        // The reply moves into the event, so from here on it is reached through event.message.
        auto event = with_nic(std::move(reply));
        event.datagram_size = c.datagram_size;
        // Takes a reference and leaves the reply with the event, which is written once more below.
        // A message of another type would make the cast throw.
        auto tree = bridge::discovery_response_to_json(dynamic_cast<const ds::discovery_response&>(*event.message));
        // The adapter address and the size come from the event's metadata, so they are added to
        // the tree by hand. Adding them last does no harm, because the tree keeps its keys sorted.
        tree["ipOfAssociatedNic"] = event.nic_ip;
        if (c.datagram_size > 0) tree["datagramSize"] = c.datagram_size;
        // These arguments define the format the direct writer has to match: four spaces of indent,
        // characters outside ASCII left unescaped, and an exception for text that is not UTF-8. A
        // change to the direct writer's escaping or spacing must keep this equality.
        EXPECT_EQ(event_to_json(event), tree.dump(4, ' ', false, bridge::Json::error_handler_t::strict));
    }
}

}  // namespace
}  // namespace kestrino::service::discovery
