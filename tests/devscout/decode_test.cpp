/*
 * Turns JSON datagrams into typed messages and checks the kind, the fields and the log lines that
 * come out. Small builders return one well-formed message of each shape, and helpers change,
 * remove or replace a single part of it to give the text of a case. Two tables feed parameterised
 * tests: one lists the kind of message each datagram yields, the other the value one field takes
 * after a change. The first table runs twice, the second time comparing the decoder with the
 * tree-based one on the same bytes. The remaining tests cover logging, precedence between reply
 * sections and enciphered credentials.
 */
#include "decode.hpp"
#include "credential_cipher.hpp"
#include "p7_capture.hpp"
#include "wire_format.hpp"

#include <devscout/messages.hpp>
#include <devscout/sdk_constants.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace ds {
namespace {

using nlohmann::json;
using sdk::system::event_type;
using sdk::system::operation_result;

// Passes the length along with the pointer, so a datagram may hold a NUL byte and still reach the
// decoder whole. A null result means that the bytes gave no message.
std::unique_ptr<event> decode(const std::string& datagram) {
    return decode_datagram(datagram.data(), static_cast<int>(datagram.size()));
}

// Well-formed messages as devices and hubs write them; the cases change one thing each.
json discovery_reply() {
    // Parsing into a json value and dumping it again sorts the object keys and drops the spacing.
    // The cases that edit the dumped text rely on both: they search for compact text such as "mac"
    // in quotes, and on hardwareVersion coming before mac.
    return json::parse(R"({"action":"REPLY","id":"r-1","results":{"deviceDetails":{
        "aiGatewaySettingsActive":false,"aiGatewayStatus":{"active":true,"connectedTo":"cloud"},
        "articleNumber":"1110001","authentication":false,"capabilities":16393,
        "deviceStatus":{"info":["ok"],"state":"ACTIVE","value":3},
        "deviceType":"VisionSensor","deviceUrl":"http://192.168.0.40/","firmwareVersion":"3.2.1",
        "hardwareVersion":"B","hostID":"","mac":"aa:bb:cc:dd:ee:ff","manufactureDate":"2024-01-15",
        "manufacturer":"Acme Vision","network":{"gateway":"192.168.0.1","ip":"192.168.0.40",
        "mask":"255.255.255.0","method":"DHCP","nic_name":""},"serialNumber":"24010042",
        "userDefinedName":"Line 3"}}})");
}

// What counts is that the key deviceDetails is there, not its value: the table also accepts 5 and
// an empty object in place of null, but nothing when the key is missing.
json discovery_request() {
    return json::parse(R"({"action":"GET","id":"r-2","parameters":{"deviceDetails":null}})");
}

// Article and serial number stand at the top level here, next to the action, whereas a discovery
// reply carries them inside deviceDetails. Taking the top-level articleNumber away makes this
// reply undecodable.
json configuration_reply() {
    return json::parse(R"({"action":"REPLY","articleNumber":"1110001","id":"r-3",
        "results":{"configuration":"ACCEPTED"},"serialNumber":"24010042"})");
}

json localize_reply() {
    return json::parse(R"({"action":"REPLY","articleNumber":"1110001","id":"r-4",
        "results":{"localize":"ACCEPTED"},"serialNumber":"24010042"})");
}

// The nested braces become a JSON object, not an array, because each inner list is a pair whose
// first element is a string. The values are enciphered with the same key the decoder uses, so a
// plain "admin" in this place is refused.
json credentials(const std::string& username, const std::string& password) {
    return {{"password", encrypt_credential(password, sdk::crypto::CREDENTIAL_KEY)},
            {"username", encrypt_credential(username, sdk::crypto::CREDENTIAL_KEY)}};
}

json configuration_request() {
    auto j = json::parse(R"({"action":"SET","articleNumber":"1110001","id":"r-5",
        "parameters":{"configuration":{"network":{"gateway":"10.0.0.1","ip":"10.0.0.2",
        "mask":"255.0.0.0","method":"PERSISTENT_IP","nic_name":""},"userDefinedName":"n"}},
        "serialNumber":"24010042"})");
    // The credentials are computed at run time, so they are put in after the fixed part has been
    // parsed.
    j["parameters"]["credentials"] = credentials("admin", "secret");
    return j;
}

// The parameters start as an empty object and receive only credentials, since a localize request
// needs no other section.
json localize_request() {
    auto j = json::parse(R"({"action":"LOCALIZE","articleNumber":"1110001","id":"r-6",
        "parameters":{},"serialNumber":"24010042"})");
    j["parameters"]["credentials"] = credentials("admin", "secret");
    return j;
}

// Takes the message by value, so the caller's copy keeps its old content and calls can be nested
// to make several changes. A key that does not exist yet is created by the json pointer: setting
// /results/localize on a configuration reply adds a second section beside the first.
json set(json j, const char* pointer, json value) {
    j[json::json_pointer{pointer}] = std::move(value);
    return j;
}

std::string with(json j, const char* pointer, json value) {
    return set(std::move(j), pointer, std::move(value)).dump();
}

// Splits the pointer into the parent object and the last key, since a member can only be erased
// through its parent. For /results/deviceDetails/serialNumber the parent is deviceDetails and the
// key serialNumber; for /id the parent is the whole message. A misspelt last key erases nothing
// and leaves the message well-formed.
std::string without(json j, const char* pointer) {
    const json::json_pointer at{pointer};
    j[at.parent_pointer()].erase(at.back());
    return j.dump();
}

// Edits the text itself, for forms that a json value cannot hold, such as a repeated key or a
// particular escape. Only the first occurrence changes, and it has to exist: otherwise find gives
// npos and replace throws std::out_of_range.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    return text.replace(text.find(from), from.size(), to);
}

// The name becomes part of the test's name, so it must be unique in the table and consist of
// letters, digits and underscores.
struct DecodeCase {
    const char* name;
    std::string datagram;
    event_type yields;  // UNKNOWN: no message
};

// Stands for a null result as well, so one comparison covers both the datagrams that decode and
// those that do not.
constexpr auto kNothing = event_type::UNKNOWN;

// The list is built on the first call and does not depend on the order in which translation units
// initialise their globals. Two cases need a second look. In reply_repeated_key_last_wins the bad
// mac is inserted before hardwareVersion and so precedes the real one, which then counts. In
// details_over_configuration the top-level article and serial numbers are added because the
// configuration section needs them; without them, as in details_with_unreadable_configuration, the
// whole reply is refused although its device details are complete.
const std::vector<DecodeCase>& decode_cases() {
    static const std::vector<DecodeCase> cases{
        // What is not one strict JSON message.
        {"empty_object", "{}", kNothing},
        {"array", "[]", kNothing},
        {"not_json", "hello", kNothing},
        {"truncated", discovery_request().dump().substr(0, 30), kNothing},
        {"comment", R"({"action":"GET",/* hi */"id":"r","parameters":{"deviceDetails":null}})",
         kNothing},
        {"trailing_text", discovery_request().dump() + "x", kNothing},
        {"second_value", discovery_request().dump() + "{}", kNothing},
        // Devices written in C may send the terminating NUL along; the parser ends the text there.
        {"nul_terminated", discovery_request().dump() + std::string(1, '\0'),
         event_type::DISCOVERY_REQUEST},
        {"trailing_whitespace", discovery_request().dump() + " \r\n\t",
         event_type::DISCOVERY_REQUEST},
        {"byte_order_mark", "\xEF\xBB\xBF" + discovery_request().dump(),
         event_type::DISCOVERY_REQUEST},
        {"raw_invalid_utf8",
         R"({"action":"GET","id":")" + std::string{"\xC3("} +
             R"(","parameters":{"deviceDetails":null}})",
         kNothing},
        // Actions.
        {"lower_case_action", with(discovery_request(), "/action", "get"), kNothing},
        {"action_not_text", with(discovery_request(), "/action", 1), kNothing},
        {"subscribe", with(discovery_request(), "/action", "SUBSCRIBE"), kNothing},
        {"notify", with(discovery_reply(), "/action", "NOTIFY"), kNothing},
        {"no_id", without(discovery_request(), "/id"), kNothing},
        {"no_action", without(discovery_request(), "/action"), kNothing},
        // Discovery requests.
        {"get_details_number", with(discovery_request(), "/parameters/deviceDetails", 5),
         event_type::DISCOVERY_REQUEST},
        {"get_details_object",
         with(discovery_request(), "/parameters/deviceDetails", json::object()),
         event_type::DISCOVERY_REQUEST},
        {"get_id_number", with(discovery_request(), "/id", 7), kNothing},
        {"get_no_parameters", without(discovery_request(), "/parameters"), kNothing},
        {"get_parameters_array", with(discovery_request(), "/parameters", json::array()), kNothing},
        {"get_other_section", R"({"action":"GET","id":"r","parameters":{"deviceStatus":null}})",
         kNothing},
        // Discovery replies.
        {"reply", discovery_reply().dump(), event_type::DISCOVERY_RESPONSE},
        // Forms of a reply beside the one devices write.
        {"reply_pretty", discovery_reply().dump(4), event_type::DISCOVERY_RESPONSE},
        {"reply_short_escapes",
         with(discovery_reply(), "/results/deviceDetails/userDefinedName", "a\"b\\c\n\t\x01 Zürich"),
         event_type::DISCOVERY_RESPONSE},
        {"reply_unicode_escape", replaced(discovery_reply().dump(), "\"Line 3\"", R"("Line \u0033")"),
         event_type::DISCOVERY_RESPONSE},
        {"reply_escaped_key", replaced(discovery_reply().dump(), "\"mac\"", R"("m\u0061c")"),
         event_type::DISCOVERY_RESPONSE},
        {"reply_repeated_key_last_wins",
         replaced(discovery_reply().dump(), "\"hardwareVersion\"", R"("mac":"bad","hardwareVersion")"),
         event_type::DISCOVERY_RESPONSE},
        {"reply_info_text", with(discovery_reply(), "/results/deviceDetails/deviceStatus/info", "one"),
         event_type::DISCOVERY_RESPONSE},
        {"reply_info_null", with(discovery_reply(), "/results/deviceDetails/deviceStatus/info", nullptr),
         event_type::DISCOVERY_RESPONSE},
        {"reply_value_negative", with(discovery_reply(), "/results/deviceDetails/deviceStatus/value", -3),
         event_type::DISCOVERY_RESPONSE},
        {"reply_capabilities_float", with(discovery_reply(), "/results/deviceDetails/capabilities", 9.0),
         event_type::DISCOVERY_RESPONSE},
        {"reply_capabilities_above_32_bits",
         with(discovery_reply(), "/results/deviceDetails/capabilities", 4294967297U),
         event_type::DISCOVERY_RESPONSE},
        {"reply_gateway_status_null", with(discovery_reply(), "/results/deviceDetails/aiGatewayStatus", nullptr),
         kNothing},
        {"reply_cut_short", discovery_reply().dump(4).substr(0, 200), kNothing},
        {"reply_empty_gateway",
         with(discovery_reply(), "/results/deviceDetails/network/gateway", ""), kNothing},
        {"reply_bad_ip", with(discovery_reply(), "/results/deviceDetails/network/ip", "1.2.3"),
         kNothing},
        {"reply_bad_mask", with(discovery_reply(), "/results/deviceDetails/network/mask", "x"),
         kNothing},
        {"reply_bad_mac", with(discovery_reply(), "/results/deviceDetails/mac", "001122334455"),
         kNothing},
        {"reply_unknown_method",
         with(discovery_reply(), "/results/deviceDetails/network/method", "STATIC"), kNothing},
        {"reply_lower_case_method",
         with(discovery_reply(), "/results/deviceDetails/network/method", "dhcp"), kNothing},
        {"reply_unknown_state",
         with(discovery_reply(), "/results/deviceDetails/deviceStatus/state", "SLEEPING"),
         event_type::DISCOVERY_RESPONSE},
        {"reply_state_not_text",
         with(discovery_reply(), "/results/deviceDetails/deviceStatus/state", 1), kNothing},
        {"reply_no_serial", without(discovery_reply(), "/results/deviceDetails/serialNumber"),
         kNothing},
        {"reply_no_network", without(discovery_reply(), "/results/deviceDetails/network"),
         kNothing},
        {"reply_no_status", without(discovery_reply(), "/results/deviceDetails/deviceStatus"),
         kNothing},
        {"reply_name_not_text",
         with(discovery_reply(), "/results/deviceDetails/userDefinedName", 1), kNothing},
        {"reply_authentication_not_bool",
         with(discovery_reply(), "/results/deviceDetails/authentication", 1), kNothing},
        {"reply_no_gateway_status",
         without(discovery_reply(), "/results/deviceDetails/aiGatewayStatus"),
         event_type::DISCOVERY_RESPONSE},
        {"reply_gateway_status_incomplete",
         without(discovery_reply(), "/results/deviceDetails/aiGatewayStatus/connectedTo"),
         kNothing},
        {"reply_info_number_element",
         with(discovery_reply(), "/results/deviceDetails/deviceStatus/info", json::array({"a", 1})),
         kNothing},
        {"reply_info_object",
         with(discovery_reply(), "/results/deviceDetails/deviceStatus/info",
              json::object({{"a", "b"}})),
         kNothing},
        {"reply_capabilities_text",
         with(discovery_reply(), "/results/deviceDetails/capabilities", "9"), kNothing},
        {"reply_capabilities_huge_float",
         with(discovery_reply(), "/results/deviceDetails/capabilities", 1e300), kNothing},
        {"reply_value_bool",
         with(discovery_reply(), "/results/deviceDetails/deviceStatus/value", true), kNothing},
        {"reply_value_huge_float",
         with(discovery_reply(), "/results/deviceDetails/deviceStatus/value", -1e19), kNothing},
        {"reply_results_array", with(discovery_reply(), "/results", json::array()), kNothing},
        {"reply_unknown_section", with(configuration_reply(), "/results", json::object({{"x", 1}})),
         kNothing},
        // Configuration and localize replies.
        {"configuration_reply", configuration_reply().dump(), event_type::CONFIGURATION_RESPONSE},
        {"configuration_reply_lower_case",
         with(configuration_reply(), "/results/configuration", "accepted"), kNothing},
        {"configuration_reply_no_article", without(configuration_reply(), "/articleNumber"),
         kNothing},
        {"localize_reply", localize_reply().dump(), event_type::LOCALIZE_RESPONSE},
        {"localize_reply_result_number", with(localize_reply(), "/results/localize", 0), kNothing},
        {"configuration_and_localize", with(configuration_reply(), "/results/localize", "BUSY"),
         event_type::LOCALIZE_RESPONSE},
        {"malformed_configuration_and_localize",
         with(set(configuration_reply(), "/results/localize", "BUSY"), "/results/configuration", 0),
         kNothing},
        // Every reply section must read, even one that loses to a later one.
        {"details_over_configuration",
         with(set(set(discovery_reply(), "/results/configuration", "ACCEPTED"), "/articleNumber",
                  "1"),
              "/serialNumber", "2"),
         event_type::DISCOVERY_RESPONSE},
        {"details_with_unreadable_configuration",
         with(discovery_reply(), "/results/configuration", "ACCEPTED"), kNothing},
        // Requests with credentials.
        {"configuration_request", configuration_request().dump(),
         event_type::CONFIGURATION_REQUEST},
        {"configuration_request_plain_credential",
         with(configuration_request(), "/parameters/credentials/username", "admin"), kNothing},
        {"configuration_request_no_credentials",
         without(configuration_request(), "/parameters/credentials"), kNothing},
        {"configuration_request_bad_ip",
         with(configuration_request(), "/parameters/configuration/network/ip", "10.0.0"), kNothing},
        {"configuration_request_without_section",
         without(configuration_request(), "/parameters/configuration"), kNothing},
        {"localize_request", localize_request().dump(), event_type::LOCALIZE_REQUEST},
        {"localize_request_blank_password",
         with(localize_request(), "/parameters/credentials/password", " \n"), kNothing},
        {"localize_request_no_serial", without(localize_request(), "/serialNumber"), kNothing},
    };
    return cases;
}

// Carries no state of its own; it only ties the case type to the two tests below, which both run
// over the whole table.
class Decode : public testing::TestWithParam<DecodeCase> {};

TEST_P(Decode, YieldsTheExpectedKindOrNothingAndLogsNothing) {
    // Has to exist before the decoding starts, or lines written meanwhile would be missed.
    const test::P7Capture log;
    const auto decoded = decode(GetParam().datagram);
    // A null pointer is mapped to kNothing before the comparison, so it is never dereferenced. The
    // datagram is printed on a mismatch because the case name alone does not show the bytes.
    EXPECT_EQ(decoded ? decoded->type_of_service() : kNothing, GetParam().yields)
        << GetParam().datagram;
    // Holds for the refused datagrams too: malformed content is dropped without a log line, so
    // noise on the port cannot fill the log.
    EXPECT_TRUE(log.lines().empty());
}

// Discovery replies are read in one pass where they can be: the outcome is the full parser's.
TEST_P(Decode, ReadsAsTheFullParser) {
    const auto& datagram = GetParam().datagram;
    const auto decoded = decode(datagram);
    // Gets the same pointer and length as the first decoder, so any difference comes from the way
    // of reading and not from the input.
    const auto by_tree = decode_datagram_by_tree(datagram.data(), static_cast<int>(datagram.size()));
    // Must come before the dereferences below: once both agree on null or not null, checking one
    // pointer is enough.
    ASSERT_EQ(decoded != nullptr, by_tree != nullptr);
    if (!decoded) return;
    ASSERT_EQ(decoded->type_of_service(), by_tree->type_of_service());
    // For the other kinds the comparison ends with the type; only discovery replies are compared
    // field by field.
    if (decoded->type_of_service() != event_type::DISCOVERY_RESPONSE) return;
    // Both messages are turned back into JSON and compared as text. Object keys are dumped in
    // sorted order, so equal fields give equal text, and a failure prints both messages in full.
    EXPECT_EQ(json(dynamic_cast<const discovery_response&>(*decoded)).dump(),
              json(dynamic_cast<const discovery_response&>(*by_tree)).dump());
}

// Registers both parameterised tests above for each case, with names such as
// WireFormat/Decode.ReadsAsTheFullParser/empty_object.
INSTANTIATE_TEST_SUITE_P(WireFormat, Decode, testing::ValuesIn(decode_cases()),
                         [](const auto& i) { return std::string{i.param.name}; });

// Covers a missing buffer and lengths of zero and below. These are kept apart from the malformed
// datagrams, which leave no trace in the log.
TEST(WireFormat, EmptyDatagramIsTheOneFailureThatIsLogged) {
    const test::P7Capture log;
    // A valid address, so that in the calls with length 0 and -1 the length alone is the reason
    // for refusing.
    const char byte = '{';
    EXPECT_EQ(decode_datagram(nullptr, 5), nullptr);
    EXPECT_EQ(decode_datagram(&byte, 0), nullptr);
    EXPECT_EQ(decode_datagram(&byte, -1), nullptr);
    const auto lines = log.lines();
    // One line for each of the three calls. The check is fatal, since a wrong count would make the
    // loop below prove too little.
    ASSERT_EQ(lines.size(), 3U);
    for (const auto& line : lines) {
        EXPECT_EQ(line.message, "Discarded network message");
        EXPECT_EQ(line.level, p7::log_level::debug);
        EXPECT_EQ(line.file, "device_protocol");
        // The line names ds::device_protocol::decode as its origin, although the test calls
        // decode_datagram directly. Whoever renames or moves the function has to keep this text or
        // change it here as well.
        EXPECT_EQ(line.function, "ds::device_protocol::decode");
    }
}

// Compares the getters with the literal values in discovery_reply(), so a change there has to be
// repeated here. Nested JSON objects come out as flat getters: network.ip is read by ip(),
// deviceStatus.value by status_value().
TEST(WireFormat, DecodedDiscoveryReplyHoldsEveryField) {
    const auto decoded = decode(discovery_reply().dump());
    ASSERT_NE(decoded, nullptr);
    // A cast to a reference throws std::bad_cast on another kind of message, which fails the test
    // instead of going on with a null pointer.
    const auto& reply = dynamic_cast<const discovery_response&>(*decoded);
    EXPECT_EQ(reply.request_id(), "r-1");
    // The extra parentheses keep the preprocessor from taking the comma inside the braces as an
    // argument separator.
    EXPECT_EQ(reply.ai_gateway_status(), (sdk::messages::ai_gateway_status{true, "cloud"}));
    EXPECT_EQ(reply.article_number(), "1110001");
    EXPECT_FALSE(reply.authentication());
    EXPECT_EQ(reply.capability(), 16393U);
    EXPECT_EQ(reply.info_messages(), std::vector<std::string>{"ok"});
    EXPECT_EQ(reply.state(), DeviceAdministrationFbbApi::DeviceState_ACTIVE);
    EXPECT_EQ(reply.status_value(), 3);
    EXPECT_EQ(reply.device_type(), "VisionSensor");
    EXPECT_EQ(reply.device_url(), "http://192.168.0.40/");
    EXPECT_EQ(reply.device_firmware(), "3.2.1");
    EXPECT_EQ(reply.hardware_version(), "B");
    EXPECT_EQ(reply.mac(), "aa:bb:cc:dd:ee:ff");
    EXPECT_EQ(reply.manufacture_date(), "2024-01-15");
    EXPECT_EQ(reply.manufacturer(), "Acme Vision");
    EXPECT_EQ(reply.gateway(), "192.168.0.1");
    EXPECT_EQ(reply.ip(), "192.168.0.40");
    EXPECT_EQ(reply.mask(), "255.255.255.0");
    EXPECT_EQ(reply.network_method(), sdk::system::network_method_type::DHCP);
    // An empty nic_name is a legal value, unlike an empty gateway, which makes the whole reply
    // undecodable.
    EXPECT_EQ(reply.nic_name(), "");
    EXPECT_EQ(reply.serial_number(), "24010042");
    EXPECT_EQ(reply.user_defined_name(), "Line 3");
}

// A decoded discovery reply's field after one change of the well-formed reply.
struct ReplyField {
    const char* name;
    std::string datagram;
    // Reads one field and returns it as text, so that numbers, lists and pairs can be checked by a
    // single table and a single test.
    std::string (*read)(const discovery_response&);
    std::string expected;
};

// Gives the number of the enumerator: an unknown or wrongly cased state name reads as -1, LOCALIZE
// as 3.
std::string state_of(const discovery_response& r) {
    return std::to_string(static_cast<int>(r.state()));
}
// The bool is promoted to an integer, so {true, "cloud"} gives "1/cloud", and a reply without the
// section gives "0/": not active and connected to nothing.
std::string gateway_status_of(const discovery_response& r) {
    return std::to_string(r.ai_gateway_status().active) + "/" + r.ai_gateway_status().connected_to;
}
// The brackets keep the element borders visible: {"b", "a"} gives "[b][a]", which differs from one
// text "ba", and an empty list gives an empty string.
std::string info_of(const discovery_response& r) {
    std::string all;
    for (const auto& text : r.info_messages()) all += "[" + text + "]";
    return all;
}
std::string capability_of(const discovery_response& r) { return std::to_string(r.capability()); }
std::string value_of(const discovery_response& r) { return std::to_string(r.status_value()); }

// Pins how loosely typed numbers are converted. Fractions are cut towards zero, so 9.75 reads as 9
// and -2.5 as -2. Capabilities wrap to 32 unsigned bits, so -1 reads as 4294967295, while the
// status value keeps its full signed 64-bit range. Capabilities also take true as 1, whereas a
// bool as status value is refused in the table above.
const std::vector<ReplyField>& reply_fields() {
    static const std::vector<ReplyField> cases{
        {"unknown_state",
         with(discovery_reply(), "/results/deviceDetails/deviceStatus/state", "SLEEPING"), state_of,
         "-1"},
        {"lower_case_state",
         with(discovery_reply(), "/results/deviceDetails/deviceStatus/state", "error"), state_of,
         "-1"},
        {"localize_state",
         with(discovery_reply(), "/results/deviceDetails/deviceStatus/state", "LOCALIZE"), state_of,
         "3"},
        {"no_gateway_status", without(discovery_reply(), "/results/deviceDetails/aiGatewayStatus"),
         gateway_status_of, "0/"},
        {"info_single_text",
         with(discovery_reply(), "/results/deviceDetails/deviceStatus/info", "one"), info_of,
         "[one]"},
        {"info_null", with(discovery_reply(), "/results/deviceDetails/deviceStatus/info", nullptr),
         info_of, ""},
        {"info_in_order",
         with(discovery_reply(), "/results/deviceDetails/deviceStatus/info",
              json::array({"b", "a"})),
         info_of, "[b][a]"},
        {"capabilities_float", with(discovery_reply(), "/results/deviceDetails/capabilities", 9.75),
         capability_of, "9"},
        {"capabilities_true", with(discovery_reply(), "/results/deviceDetails/capabilities", true),
         capability_of, "1"},
        {"capabilities_negative",
         with(discovery_reply(), "/results/deviceDetails/capabilities", -1), capability_of,
         "4294967295"},
        {"capabilities_all_bits",
         with(discovery_reply(), "/results/deviceDetails/capabilities", 0xFFFFFFFFU), capability_of,
         "4294967295"},
        {"value_float", with(discovery_reply(), "/results/deviceDetails/deviceStatus/value", -2.5),
         value_of, "-2"},
        {"value_extreme",
         with(discovery_reply(), "/results/deviceDetails/deviceStatus/value", INT64_MIN), value_of,
         std::to_string(INT64_MIN)},
    };
    return cases;
}

class DecodedReplyField : public testing::TestWithParam<ReplyField> {};

TEST_P(DecodedReplyField, ReadsAsTheDevicesMeanIt) {
    const auto decoded = decode(GetParam().datagram);
    // Each datagram in this table must decode; the check is fatal because the next line
    // dereferences the result.
    ASSERT_NE(decoded, nullptr);
    EXPECT_EQ(GetParam().read(dynamic_cast<const discovery_response&>(*decoded)),
              GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(WireFormat, DecodedReplyField, testing::ValuesIn(reply_fields()),
                         [](const auto& i) { return std::string{i.param.name}; });

// The message is a configuration reply with a localize section added, so id r-3 and the serial
// number show that the winning section still takes the shared top-level fields. The order of the
// sections in the text does not favour it: configuration is dumped first.
TEST(WireFormat, LocalizeSectionWinsOverConfigurationInOneReply) {
    const auto decoded = decode(with(configuration_reply(), "/results/localize", "BUSY"));
    ASSERT_NE(decoded, nullptr);
    const auto& reply = dynamic_cast<const localize_response&>(*decoded);
    EXPECT_EQ(reply.result(), operation_result::BUSY);
    EXPECT_EQ(reply.request_id(), "r-3");
    EXPECT_EQ(reply.serial_number(), "24010042");
}

// Uses a result other than ACCEPTED, so a decoder that returned one fixed result could not pass.
TEST(WireFormat, ConfigurationReplyReadsItsResultName) {
    const auto decoded =
        decode(with(configuration_reply(), "/results/configuration", "RESERVED_IP"));
    ASSERT_NE(decoded, nullptr);
    EXPECT_EQ(dynamic_cast<const configuration_response&>(*decoded).result(),
              operation_result::RESERVED_IP);
}

TEST(WireFormat, RequestCredentialsComeOutDeciphered) {
    const auto configuration = decode(configuration_request().dump());
    ASSERT_NE(configuration, nullptr);
    // The ds:: is needed: inside the unnamed namespace the plain name finds the builder function
    // configuration_request() and not the message class.
    const auto& request = dynamic_cast<const ds::configuration_request&>(*configuration);
    EXPECT_EQ(request.username(), "admin");
    EXPECT_EQ(request.password(), "secret");
    EXPECT_EQ(request.ip(), "10.0.0.2");
    EXPECT_EQ(request.network_method(), sdk::system::network_method_type::PERSISTENT_IP);

    // A credential whose line breaks a device turned into "\r\n" still deciphers.
    auto crlf = localize_request();
    auto password = encrypt_credential("secret", sdk::crypto::CREDENTIAL_KEY);
    // The enciphered text ends in a line feed, so end() - 1 is the place just before it. "secret"
    // is padded to one block of 16 bytes, which makes 24 Base64 characters; the carriage return
    // goes in at index 24 and the line feed moves to 25.
    password.insert(password.end() - 1, '\r');
    crlf["parameters"]["credentials"]["password"] = password;
    const auto localize = decode(crlf.dump());
    ASSERT_NE(localize, nullptr);
    EXPECT_EQ(dynamic_cast<const ds::localize_request&>(*localize).password(), "secret");
    // The username was left with its bare line feed, so one message shows both line endings being
    // accepted.
    EXPECT_EQ(dynamic_cast<const ds::localize_request&>(*localize).username(), "admin");
}

}  // namespace
}  // namespace ds
