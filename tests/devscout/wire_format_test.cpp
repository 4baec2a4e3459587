/*
 * Pins the JSON text of the device messages and checks that the decoder turns that text back into
 * equal messages. Filled messages go through write() for comparison with exact strings, and
 * through write() and then decode_as() for the round trip, which runs once for each message kind.
 * Encoding and decoding treat credentials differently: the writer emits them as the message holds
 * them, while the decoder deciphers them, so a round trip starts from enciphered values and ends
 * in plaintext.
 */
#include "wire_format.hpp"
#include "credential_cipher.hpp"
#include "decode.hpp"

#include <devscout/messages.hpp>
#include <devscout/sdk_constants.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace ds {
namespace {

using sdk::system::event_type;
using sdk::system::network_method_type;
using sdk::system::operation_result;

// The conversion to json picks the message's own serializer. nlohmann::json keeps object keys
// sorted and dump() without arguments adds no whitespace, so the expected strings in these tests
// are compact and alphabetical, whatever order the setters ran in.
template <class Message>
std::string write(const Message& message) {
    const nlohmann::json j = message;
    return j.dump();
}

// A null result means that the text was not accepted as a message. The length is passed along, so
// the decoder need not look for a terminator.
std::unique_ptr<event> decode(const std::string& datagram) {
    return decode_datagram(datagram.data(), static_cast<int>(datagram.size()));
}

// Fails by exception, so a test never goes on with a null or wrongly typed message: runtime_error
// when nothing decoded, std::bad_cast from the reference cast when another kind came back. The
// result is a copy, because the decoded object dies with the local pointer.
template <class Message>
Message decode_as(const std::string& datagram) {
    auto decoded = decode(datagram);
    if (!decoded) throw std::runtime_error{"datagram did not decode: " + datagram};
    return dynamic_cast<Message&>(*decoded);
}

// Changing a value here also changes the exact text expected in
// DiscoveryReplyWritesEveryMemberInKeyOrder, and the message that the round trip compares.
discovery_response full_discovery_reply() {
    discovery_response reply;
    reply.set_request_id("7d3c1b6e-3f55-4b0e-9a43-2f0d3c1e9b21");
    reply.set_mac("aa:bb:cc:dd:ee:ff");
    reply.set_hardware_version("B");
    reply.set_device_type("VisionSensor");
    reply.set_device_url("http://192.168.0.40/");
    reply.set_serial_number("24010042");
    reply.set_article_number("1110001");
    reply.set_device_firmware("3.2.1");
    reply.set_user_defined_name("Line 3 \xC3\xBC");
    reply.set_manufacture_date("2024-01-15");
    reply.set_manufacturer("Acme Vision");
    reply.set_nic_name("eth1");  // never written
    reply.set_ip("192.168.0.40");
    reply.set_mask("255.255.255.0");
    reply.set_gateway("192.168.0.1");
    reply.set_authentication(true);
    reply.set_ai_gateway_status({true, "cloud"});
    reply.set_network_method(network_method_type::DHCP);
    reply.set_state(DeviceAdministrationFbbApi::DeviceState_WARNING);
    reply.set_status_value(-7);
    reply.append_info_message("Temperature high");
    reply.append_info_message("Fan slow");
    // Written as a decimal number: 0x4009 is 16384 + 9, the 16393 in the expected text.
    reply.set_capability(0x4009U);
    return reply;
}

configuration_request full_configuration_request() {
    configuration_request request;
    request.set_request_id("11111111-2222-4333-8444-555555555555");
    request.set_article_number("1110001");
    request.set_serial_number("24010042");
    request.set_nic_name("eth0");
    request.set_ip("192.168.0.41");
    request.set_mask("255.255.255.0");
    request.set_gateway("192.168.0.1");
    request.set_user_defined_name("Line 3");
    request.set_network_method(network_method_type::PERSISTENT_IP);
    // The trailing newline is part of the held value and has to reach the JSON text as an escape.
    request.set_username("dXNlcg==\n");
    request.set_password("cGFzcw==\n");
    return request;
}

TEST(WireFormat, DiscoveryRequestIsExactlyItsThreeMembers) {
    discovery_request request;
    request.set_request_id("0f8e2a4c-5b6d-4e7f-8a9b-0c1d2e3f4a5b");
    EXPECT_EQ(write(request), R"({"action":"GET","id":"0f8e2a4c-5b6d-4e7f-8a9b-0c1d2e3f4a5b",)"
                              R"("parameters":{"deviceDetails":null}})");
}

// Three members of the expected text don't come from a value in the sample:
// aiGatewaySettingsActive is false and hostID is empty without a setter call, and nic_name is
// empty although the sample sets "eth1".
TEST(WireFormat, DiscoveryReplyWritesEveryMemberInKeyOrder) {
    EXPECT_EQ(
        write(full_discovery_reply()),
        R"({"action":"REPLY","id":"7d3c1b6e-3f55-4b0e-9a43-2f0d3c1e9b21",)"
        R"("results":{"deviceDetails":{"aiGatewaySettingsActive":false,)"
        R"("aiGatewayStatus":{"active":true,"connectedTo":"cloud"},)"
        R"("articleNumber":"1110001","authentication":true,"capabilities":16393,)"
        R"("deviceStatus":{"info":["Temperature high","Fan slow"],"state":"WARNING","value":-7},)"
        R"("deviceType":"VisionSensor","deviceUrl":"http://192.168.0.40/",)"
        R"("firmwareVersion":"3.2.1","hardwareVersion":"B","hostID":"",)"
        R"("mac":"aa:bb:cc:dd:ee:ff","manufactureDate":"2024-01-15",)"
        R"("manufacturer":"Acme Vision","network":{"gateway":"192.168.0.1","ip":"192.168.0.40",)"
        R"("mask":"255.255.255.0","method":"DHCP","nic_name":""},"serialNumber":"24010042",)"
        "\"userDefinedName\":\"Line 3 \xC3\xBC\"}}}");
}

// Inside the raw literals \n is a backslash and a letter, which is how JSON escapes the real
// newline at the end of each credential. Nothing is enciphered on the way out.
TEST(WireFormat, ConfigurationRequestCarriesItsCredentialsAsHeld) {
    EXPECT_EQ(write(full_configuration_request()),
              R"({"action":"SET","articleNumber":"1110001",)"
              R"("id":"11111111-2222-4333-8444-555555555555","parameters":{"configuration":{)"
              R"("network":{"gateway":"192.168.0.1","ip":"192.168.0.41","mask":"255.255.255.0",)"
              R"("method":"PERSISTENT_IP","nic_name":"eth0"},"userDefinedName":"Line 3"},)"
              R"("credentials":{"password":"cGFzcw==\n","username":"dXNlcg==\n"}},)"
              R"("serialNumber":"24010042"})");
}

TEST(WireFormat, LocalizeRequestAndRepliesHaveTheirSections) {
    localize_request localize;
    localize.set_request_id("r1");
    localize.set_article_number("a");
    localize.set_serial_number("s");
    localize.set_username("u");
    localize.set_password("p");
    EXPECT_EQ(
        write(localize),
        R"({"action":"LOCALIZE","articleNumber":"a","id":"r1",)"
        R"("parameters":{"credentials":{"password":"p","username":"u"}},"serialNumber":"s"})");

    configuration_response configured;
    configured.set_request_id("r2");
    configured.set_article_number("a");
    configured.set_serial_number("s");
    configured.set_result(operation_result::INVALID_NETWORK_CONFIG);
    EXPECT_EQ(write(configured),
              R"({"action":"REPLY","articleNumber":"a","id":"r2",)"
              R"("results":{"configuration":"INVALID_NETWORK_CONFIG"},"serialNumber":"s"})");

    // No article or serial number is set here: the two members are still written, as empty
    // strings, rather than left out.
    localize_response localized;
    localized.set_request_id("r3");
    localized.set_result(operation_result::NOT_AUTHORIZED);
    EXPECT_EQ(write(localized), R"({"action":"REPLY","articleNumber":"","id":"r3",)"
                                R"("results":{"localize":"NOT_AUTHORIZED"},"serialNumber":""})");
}

// Enum values without a name become empty strings instead of failing the write. Reading such text
// back differs by message: the localize reply is rejected as a whole and gives null, while a
// discovery reply with an empty state still decodes, with the state UNKNOWN.
TEST(WireFormat, ValuesOutsideTheirTablesAreWrittenEmpty) {
    localize_response reply;
    reply.set_result(static_cast<operation_result>(9));
    const auto text = write(reply);
    EXPECT_NE(text.find(R"("localize":"")"), std::string::npos) << text;
    EXPECT_EQ(decode(text), nullptr);

    auto request = full_configuration_request();
    request.set_network_method(static_cast<network_method_type>(5));
    EXPECT_NE(write(request).find(R"("method":"")"), std::string::npos);

    // The rest of this reply is valid, so the decoded state shows what the empty text alone turns
    // into.
    auto discovery = full_discovery_reply();
    discovery.set_state(static_cast<DeviceAdministrationFbbApi::DeviceState>(9));
    const auto written = write(discovery);
    EXPECT_NE(written.find(R"("state":"")"), std::string::npos);
    EXPECT_EQ(decode_as<discovery_response>(written).state(),
              DeviceAdministrationFbbApi::DeviceState_UNKNOWN);
}

TEST(WireFormat, TextThatIsNotUtf8CannotBeWritten) {
    auto reply = full_discovery_reply();
    // 0xC3 opens a two-byte UTF-8 sequence, and the string ends before its second byte. The json
    // value can hold such a string; it is dump() that throws.
    reply.set_user_defined_name("bad \xC3");
    EXPECT_THROW(write(reply), nlohmann::json::type_error);
}

// One filled message of each kind, as the decoder must give it back. Requests carry enciphered
// credentials, as the engine stores them, and decode to the plaintext.
template <class Message>
Message sample();

// sample() takes no arguments, so the caller names the kind, as in sample<TypeParam>(). A kind
// added to MessageKinds needs its own specialization, or the program does not link.
template <>
discovery_request sample() {
    discovery_request request;
    request.set_request_id("4a6f1c2e-9b8d-4c7e-8f10-2a3b4c5d6e7f");
    return request;
}

// This sample sets a card name that is never written, so the round trip's equality check passes
// only because equality does not look at that name.
template <>
discovery_response sample() {
    return full_discovery_reply();
}

template <>
configuration_request sample() {
    auto request = full_configuration_request();
    // Replaces the placeholder credentials of the shared request, since the decoder deciphers
    // whatever arrives.
    request.set_username(encrypt_credential("admin", sdk::crypto::CREDENTIAL_KEY));
    // This text is 52 characters long, past the forty-eight it mentions, so the round trip also
    // covers a longer enciphered value than the short ones elsewhere.
    request.set_password(encrypt_credential("a password longer than forty-eight bytes, so wrapped",
                                            sdk::crypto::CREDENTIAL_KEY));
    return request;
}

template <>
configuration_response sample() {
    configuration_response reply;
    reply.set_request_id("c0ffee00-0000-4000-8000-000000000001");
    reply.set_article_number("1110001");
    reply.set_serial_number("24010042");
    reply.set_result(operation_result::RESERVED_IP);
    return reply;
}

template <>
localize_request sample() {
    localize_request request;
    request.set_request_id("c0ffee00-0000-4000-8000-000000000002");
    request.set_article_number("1110001");
    request.set_serial_number("24010042");
    // An empty user name is enciphered too, which checks that empty plaintext survives the trip as
    // "".
    request.set_username(encrypt_credential("", sdk::crypto::CREDENTIAL_KEY));
    request.set_password(encrypt_credential("secret", sdk::crypto::CREDENTIAL_KEY));
    return request;
}

template <>
localize_response sample() {
    localize_response reply;
    reply.set_request_id("c0ffee00-0000-4000-8000-000000000003");
    reply.set_article_number("1110001");
    reply.set_serial_number("24010042");
    reply.set_result(operation_result::BUSY);
    return reply;
}

// Fields that equality leaves out but that still travel.
void expect_same_uncompared_fields(const discovery_response& written,
                                   const discovery_response& decoded) {
    EXPECT_EQ(decoded.manufacture_date(), written.manufacture_date());
    EXPECT_EQ(decoded.ai_gateway_status(), written.ai_gateway_status());
    EXPECT_EQ(decoded.nic_name(), "") << "the card name never travels";
}
void expect_same_uncompared_fields(const configuration_request& written,
                                   const configuration_request& decoded) {
    // The decoded side holds plaintext and the written side ciphertext, so the written value is
    // deciphered with the same key before the two are compared.
    EXPECT_EQ(decoded.username(),
              decrypt_credential(written.username(), sdk::crypto::CREDENTIAL_KEY));
    EXPECT_EQ(decoded.password(),
              decrypt_credential(written.password(), sdk::crypto::CREDENTIAL_KEY));
}
void expect_same_uncompared_fields(const localize_request& written,
                                   const localize_request& decoded) {
    EXPECT_EQ(decoded.username(), "");
    EXPECT_EQ(decoded.password(), "secret");
    // Shows that the sent password really was in another form; without this, a decoder that passed
    // credentials through unchanged could satisfy the check above.
    EXPECT_NE(written.password(), "secret");
}
// Fallback for the kinds with nothing extra to check. For an exact match a plain function wins
// over a template, so the three overloads above are chosen for their own kinds, and the discovery
// request, configuration reply and localize reply land here.
template <class Message>
void expect_same_uncompared_fields(const Message&, const Message&) {}

template <class Message>
class RoundTrip : public testing::Test {};

using MessageKinds = testing::Types<discovery_request, discovery_response, configuration_request,
                                    configuration_response, localize_request, localize_response>;
TYPED_TEST_SUITE(RoundTrip, MessageKinds);

// Equality alone would miss a lost credential or manufacture date, so the overload for the kind
// checks those afterwards. decode_as() already throws if the text comes back as a different
// message class.
TYPED_TEST(RoundTrip, DecodingTheWrittenTextGivesTheMessageBack) {
    const auto written = sample<TypeParam>();
    const auto decoded = decode_as<TypeParam>(write(written));
    EXPECT_EQ(decoded.type_of_service(), written.type_of_service());
    EXPECT_EQ(decoded, written);
    expect_same_uncompared_fields(written, decoded);
}

}  // namespace
}  // namespace ds
