/*
 * Pins down the value rules of the message classes: their defaults, which texts and numbers the
 * setters take, how capability bits change, and which fields equality compares. Address and
 * equality rules are table-driven, so a new case is one more row that the parameterised suites
 * pick up. A refused value has to throw std::invalid_argument with a fixed text and leave the
 * object as it was, which expect_refused and a following read of the field check together.
 */
#include <devscout/messages.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace ds {
namespace {

using sdk::system::capabilities;
using sdk::system::event_type;
using sdk::system::network_method_type;
using sdk::system::operation_result;

// Expects std::invalid_argument with exactly `message`.
template <class F>
void expect_refused(F&& call, const std::string& message) {
    // ADD_FAILURE does not throw, so a call that wrongly succeeds is reported and the test goes on
    // to check the stored value. An exception of another type passes through and fails the whole
    // test.
    try {
        call();
        ADD_FAILURE() << "expected std::invalid_argument \"" << message << "\"";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string{e.what()}, message);
    }
}

TEST(Messages, EachClassStartsWithItsTypeAndDefaults) {
    EXPECT_EQ(event{}.type_of_service(), event_type::UNKNOWN);
    EXPECT_EQ(discovery_request{}.type_of_service(), event_type::DISCOVERY_REQUEST);
    EXPECT_EQ(configuration_request{}.type_of_service(), event_type::CONFIGURATION_REQUEST);
    EXPECT_EQ(localize_request{}.type_of_service(), event_type::LOCALIZE_REQUEST);
    // The two replies start differently: a configuration reply counts as accepted until told
    // otherwise, a localize reply as unknown.
    EXPECT_EQ(configuration_response{}.result(), operation_result::ACCEPTED);
    EXPECT_EQ(configuration_response{}.type_of_service(), event_type::CONFIGURATION_RESPONSE);
    EXPECT_EQ(localize_response{}.result(), operation_result::UNKNOWN);
    EXPECT_EQ(localize_response{}.type_of_service(), event_type::LOCALIZE_RESPONSE);

    const discovery_response reply;
    EXPECT_EQ(reply.type_of_service(), event_type::DISCOVERY_RESPONSE);
    EXPECT_EQ(reply.mac(), "00:11:22:33:44:55");
    EXPECT_EQ(reply.ip(), "0.0.0.0");
    EXPECT_EQ(reply.mask(), "0.0.0.0");
    EXPECT_EQ(reply.gateway(), "0.0.0.0");
    EXPECT_EQ(reply.network_method(), network_method_type::UNKNOWN);
    EXPECT_EQ(reply.state(), DeviceAdministrationFbbApi::DeviceState_UNKNOWN);
    EXPECT_EQ(reply.capability(), 0U);
    EXPECT_EQ(reply.ai_gateway_status(), sdk::messages::ai_gateway_status{});
    EXPECT_TRUE(reply.info_messages().empty());
    // The default is an empty text, which set_ip itself would refuse, so a request can hold an
    // address that never went through a setter.
    EXPECT_EQ(configuration_request{}.ip(), "") << "new requests are not validated";
}

// The name becomes part of the generated test name, so it must be unique in its table and use only
// letters, digits and underscores. The text is a std::string because one case carries a NUL
// character, which a plain C string would end at.
struct AddressCase {
    const char* name;
    std::string text;
};

// Both classes with addresses, filled with valid ones, so that a refused text has something
// to keep.
struct AddressHolder {
    discovery_response reply;
    configuration_request request;

    AddressHolder() {
        reply.set_ip("10.0.0.1");
        reply.set_mask("255.0.0.0");
        reply.set_gateway("10.0.0.254");
        request.set_ip("10.0.0.1");
        request.set_mask("255.0.0.0");
        request.set_gateway("10.0.0.254");
    }
};

// One setter and getter pair, held as plain function pointers. The lambdas in the table convert to
// them because they capture nothing.
struct IpField {
    void (*set)(AddressHolder&, const std::string&);
    std::string (*get)(const AddressHolder&);
};

// Six rows, three address fields in each of the two classes. An address field added to either
// class needs a row here to be covered by the valid and invalid suites.
const IpField kIpFields[] = {
    {[](auto& h, const auto& v) { h.reply.set_ip(v); }, [](const auto& h) { return h.reply.ip(); }},
    {[](auto& h, const auto& v) { h.reply.set_mask(v); },
     [](const auto& h) { return h.reply.mask(); }},
    {[](auto& h, const auto& v) { h.reply.set_gateway(v); },
     [](const auto& h) { return h.reply.gateway(); }},
    {[](auto& h, const auto& v) { h.request.set_ip(v); },
     [](const auto& h) { return h.request.ip(); }},
    {[](auto& h, const auto& v) { h.request.set_mask(v); },
     [](const auto& h) { return h.request.mask(); }},
    {[](auto& h, const auto& v) { h.request.set_gateway(v); },
     [](const auto& h) { return h.request.gateway(); }},
};

const AddressCase kValidIps[] = {
    {"plain", "192.168.0.1"},
    {"zeros", "0.0.0.0"},
    {"broadcast", "255.255.255.255"},
    {"leading_zeros", "01.02.03.004"},
    {"three_digit_leading_zeros", "010.001.0.255"},
};

// Each text breaks one rule. "1.2.3.0004" is refused for its four digits although the value is
// only 4. The last case is built with length 8, seven visible characters plus the NUL, so the
// check has to look at the whole string and not stop at the NUL.
const AddressCase kInvalidIps[] = {
    {"empty", ""},
    {"part_above_255", "256.1.1.1"},
    {"three_parts", "1.2.3"},
    {"five_parts", "1.2.3.4.5"},
    {"four_digit_part", "1.2.3.0004"},
    {"blank_before", " 1.2.3.4"},
    {"blank_after", "1.2.3.4 "},
    {"line_break_after", "1.2.3.4\n"},
    {"letters", "a.b.c.d"},
    {"trailing_dot", "1.2.3.4."},
    {"nul_inside", std::string{"1.2.3.4\0", 8}},
};

class ValidIp : public testing::TestWithParam<AddressCase> {};

TEST_P(ValidIp, EveryAddressSetterStoresIt) {
    AddressHolder holder;
    for (const auto& field : kIpFields) {
        field.set(holder, GetParam().text);
        EXPECT_EQ(field.get(holder), GetParam().text);
    }
}

INSTANTIATE_TEST_SUITE_P(Messages, ValidIp, testing::ValuesIn(kValidIps),
                         [](const auto& i) { return std::string{i.param.name}; });

class InvalidIp : public testing::TestWithParam<AddressCase> {};

// The old value is read before the call, because the holder starts with different addresses in its
// fields. Comparing afterwards shows that the setter checks the text before it stores anything.
TEST_P(InvalidIp, EveryAddressSetterRefusesItAndKeepsTheOldValue) {
    AddressHolder holder;
    for (const auto& field : kIpFields) {
        const auto before = field.get(holder);
        expect_refused([&] { field.set(holder, GetParam().text); }, "Invalid IP address");
        EXPECT_EQ(field.get(holder), before);
    }
}

INSTANTIATE_TEST_SUITE_P(Messages, InvalidIp, testing::ValuesIn(kInvalidIps),
                         [](const auto& i) { return std::string{i.param.name}; });

// Colons and hyphens may be mixed within one address, and three dotted groups of four digits are
// accepted too. Case and separators are stored as given.
const AddressCase kValidMacs[] = {
    {"colons", "00:11:22:33:44:55"},           {"hyphens", "00-11-22-33-44-55"},
    {"mixed_separators", "00:11-22:33-44:55"}, {"dotted_groups", "aabb.ccdd.eeff"},
    {"mixed_case", "AA:bb:CC:dd:EE:ff"},
};

const AddressCase kInvalidMacs[] = {
    {"no_separators", "001122334455"},
    {"five_pairs", "00:11:22:33:44"},
    {"seven_pairs", "00:11:22:33:44:55:66"},
    {"not_hex", "00:11:22:33:44:GG"},
    {"empty", ""},
    {"blank_after", "00:11:22:33:44:55 "},
    {"dotted_short_group", "aabb.ccdd.eef"},
};

class ValidMac : public testing::TestWithParam<AddressCase> {};

TEST_P(ValidMac, IsStored) {
    discovery_response reply;
    reply.set_mac(GetParam().text);
    EXPECT_EQ(reply.mac(), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Messages, ValidMac, testing::ValuesIn(kValidMacs),
                         [](const auto& i) { return std::string{i.param.name}; });

class InvalidMac : public testing::TestWithParam<AddressCase> {};

TEST_P(InvalidMac, IsRefusedAndTheOldValueKept) {
    discovery_response reply;
    // This address differs from the default 00:11:22:33:44:55, so a setter that fell back to the
    // default on bad input would be noticed.
    reply.set_mac("02:00:00:00:00:01");
    expect_refused([&] { reply.set_mac(GetParam().text); }, "Invalid MAC address");
    EXPECT_EQ(reply.mac(), "02:00:00:00:00:01");
}

INSTANTIATE_TEST_SUITE_P(Messages, InvalidMac, testing::ValuesIn(kInvalidMacs),
                         [](const auto& i) { return std::string{i.param.name}; });

// UNKNOWN is a permitted value here, while 9 and -2 are refused. Because UNKNOWN was stored last,
// it is what must remain after each refusal.
TEST(Messages, ConfigurationResultAcceptsOnlyKnownValues) {
    configuration_response reply;
    reply.set_result(operation_result::RESERVED_IP);
    EXPECT_EQ(reply.result(), operation_result::RESERVED_IP);
    reply.set_result(operation_result::UNKNOWN);
    EXPECT_EQ(reply.result(), operation_result::UNKNOWN);
    for (int value : {9, -2}) {
        expect_refused([&] { reply.set_result(static_cast<operation_result>(value)); },
                       "Invalid parameter");
        EXPECT_EQ(reply.result(), operation_result::UNKNOWN);
    }
}

// Unlike the configuration reply, this setter does no range check, so the same 9 is stored and
// read back.
TEST(Messages, LocalizeResultStoresAnyValue) {
    localize_response reply;
    reply.set_result(static_cast<operation_result>(9));
    EXPECT_EQ(static_cast<int>(reply.result()), 9);
}

TEST(Messages, CapabilityFlagTestNeedsEveryBitOfTheFlag) {
    discovery_response reply;
    // 0x4009 has the bits 0x4000, 0x8 and 0x1 set. Asking for 0x4008 succeeds since both of its
    // bits are present, while 0x3 fails because 0x2 is missing, even though 0x1 is there.
    reply.set_capability(0x4009U);
    EXPECT_TRUE(reply.capability(capabilities::SUPPORTS_DHCP));
    EXPECT_TRUE(reply.capability(capabilities::SUPPORTS_AI_GATEWAY));
    EXPECT_TRUE(reply.capability(static_cast<capabilities>(0x4008)));
    EXPECT_FALSE(reply.capability(capabilities::SUPPORTS_PERSISTENT_IP));
    EXPECT_FALSE(reply.capability(static_cast<capabilities>(0x3)));
}

// The numeric overload replaces the whole mask, while the overload with a flag and a bool changes
// a single bit. Starting from 0x1, setting 0x8 gives 0x9, and clearing 0x1 then leaves 0x8.
TEST(Messages, SettingAFlagChangesOnlyItsHighestBit) {
    discovery_response reply;
    reply.set_capability(0x1U);
    reply.set_capability(capabilities::SUPPORTS_LOCALIZE, true);
    EXPECT_EQ(reply.capability(), 0x9U);
    reply.set_capability(capabilities::SUPPORTS_DHCP, false);
    EXPECT_EQ(reply.capability(), 0x8U);
    reply.set_capability(capabilities::SUPPORTS_DHCP, false);
    EXPECT_EQ(reply.capability(), 0x8U) << "clearing a clear bit";

    discovery_response other;
    // 0xC is 0x8 plus 0x4, and only the higher bit is taken, so the mask becomes 0x8 and not 0xC.
    // The next step does the same with the top bit of 32, which must be kept without disturbing
    // the 0x8 already set.
    other.set_capability(static_cast<capabilities>(0xC), true);
    EXPECT_EQ(other.capability(), 0x8U);
    other.set_capability(static_cast<capabilities>(0x80000000U), true);
    EXPECT_EQ(other.capability(), 0x80000008U);
    other.set_capability(static_cast<capabilities>(0), true);
    EXPECT_EQ(other.capability(), 0x80000008U) << "a flag of 0 changes nothing";
}

// An empty message is kept as an entry of its own, not dropped, so three appends give three
// entries.
TEST(Messages, InfoMessagesKeepTheirOrder) {
    discovery_response reply;
    reply.append_info_message("first");
    reply.append_info_message("");
    reply.append_info_message("third");
    EXPECT_EQ(reply.info_messages(), (std::vector<std::string>{"first", "", "third"}));
}

// Builds an equal but separate object on each call, so a test can change one copy and compare it
// with a fresh one.
discovery_response filled_reply() {
    discovery_response reply;
    reply.set_request_id("id-1");
    reply.set_mac("aa:bb:cc:dd:ee:ff");
    reply.set_serial_number("4711");
    reply.set_ip("192.168.0.40");
    reply.set_capability(0x9U);
    reply.append_info_message("ready");
    return reply;
}

// The gateway meant here is the AI gateway status. The network gateway does take part in the
// comparison and has its own row in kReplyChanges.
TEST(Messages, DiscoveryReplyEqualityIgnoresDateCardNameAndGateway) {
    auto other = filled_reply();
    other.set_manufacture_date("2024-05-01");
    other.set_nic_name("eth1");
    other.set_ai_gateway_status({true, "cloud"});
    EXPECT_EQ(filled_reply(), other);
}

struct ReplyChange {
    const char* name;
    void (*change)(discovery_response&);
};

// Each row changes one field to something other than what filled_reply holds, either a value set
// there or the default. A row that wrote the same value again would leave the objects equal and
// fail. Fields that equality ignores must not be listed.
const ReplyChange kReplyChanges[] = {
    {"request_id", [](discovery_response& r) { r.set_request_id("id-2"); }},
    {"mac", [](discovery_response& r) { r.set_mac("aa:bb:cc:dd:ee:fe"); }},
    {"hardware_version", [](discovery_response& r) { r.set_hardware_version("2"); }},
    {"device_type", [](discovery_response& r) { r.set_device_type("sensor"); }},
    {"device_url", [](discovery_response& r) { r.set_device_url("http://x"); }},
    {"serial_number", [](discovery_response& r) { r.set_serial_number("4712"); }},
    {"article_number", [](discovery_response& r) { r.set_article_number("1"); }},
    {"device_firmware", [](discovery_response& r) { r.set_device_firmware("3.1"); }},
    {"user_defined_name", [](discovery_response& r) { r.set_user_defined_name("cam"); }},
    {"manufacturer", [](discovery_response& r) { r.set_manufacturer("m"); }},
    {"ip", [](discovery_response& r) { r.set_ip("192.168.0.41"); }},
    {"mask", [](discovery_response& r) { r.set_mask("255.255.255.0"); }},
    {"gateway", [](discovery_response& r) { r.set_gateway("192.168.0.1"); }},
    {"network_method",
     [](discovery_response& r) { r.set_network_method(network_method_type::DHCP); }},
    {"state",
     [](discovery_response& r) { r.set_state(DeviceAdministrationFbbApi::DeviceState_ERROR); }},
    {"status_value", [](discovery_response& r) { r.set_status_value(-1); }},
    {"info_messages", [](discovery_response& r) { r.append_info_message("more"); }},
    {"capability", [](discovery_response& r) { r.set_capability(0x1U); }},
    {"authentication", [](discovery_response& r) { r.set_authentication(true); }},
};

class DiscoveryReplyInequality : public testing::TestWithParam<ReplyChange> {};

TEST_P(DiscoveryReplyInequality, EveryComparedFieldCounts) {
    auto other = filled_reply();
    GetParam().change(other);
    EXPECT_FALSE(filled_reply() == other);
}

INSTANTIATE_TEST_SUITE_P(Messages, DiscoveryReplyInequality, testing::ValuesIn(kReplyChanges),
                         [](const auto& i) { return std::string{i.param.name}; });

// The ignored fields are changed first and the objects must still be equal. Only then is a
// compared field changed, so the inequality can come from that field alone.
TEST(Messages, RequestEqualityIgnoresCredentials) {
    configuration_request a;
    a.set_request_id("r");
    a.set_ip("10.0.0.2");
    auto b = a;
    b.set_username("admin");
    b.set_password("secret");
    EXPECT_EQ(a, b);
    b.set_nic_name("eth0");
    EXPECT_FALSE(a == b);

    localize_request c;
    c.set_serial_number("1");
    auto d = c;
    d.set_password("secret");
    EXPECT_EQ(c, d);
    d.set_article_number("2");
    EXPECT_FALSE(c == d);
}

TEST(Messages, ReplyEqualityComparesTheResult) {
    localize_response a;
    auto b = a;
    EXPECT_EQ(a, b);
    b.set_result(operation_result::BUSY);
    EXPECT_FALSE(a == b);
}

// The standard leaves a moved-from string valid but unspecified, so the empty texts checked here
// are a promise of the message class itself.
TEST(Messages, MoveLeavesTheSourceTextsEmpty) {
    auto source = filled_reply();
    const discovery_response target{std::move(source)};
    EXPECT_EQ(target, filled_reply());
    EXPECT_EQ(source.request_id(), "");  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(source.serial_number(), "");
    EXPECT_TRUE(source.info_messages().empty());
}

TEST(Messages, DestroyingThroughTheBaseReleasesTheWholeMessage) {
    // Leak detection of the sanitised build catches a destructor that is not virtual.
    std::unique_ptr<event> message = std::make_unique<discovery_response>(filled_reply());
    ASSERT_EQ(message->type_of_service(), event_type::DISCOVERY_RESPONSE);
    EXPECT_EQ(static_cast<discovery_response&>(*message).info_messages().size(), 1U);
    // Deletes a discovery_response through a pointer to event, with strings and a list to release.
    // The metadata object below does the same for a localize_response when it goes out of scope.
    message.reset();
    event_with_metadata received{std::make_unique<localize_response>(), "192.168.0.40",
                                 "192.168.0.17"};
    EXPECT_EQ(received.message->type_of_service(), event_type::LOCALIZE_RESPONSE);
}

}  // namespace
}  // namespace ds
