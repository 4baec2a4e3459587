/*
 * Implements the request and response pairs for discovery, configuration and localize as plain
 * value objects over event; each constructor hands its own event type to that base. Getters return
 * copies and most setters store their argument as given, but those for MAC, IP, mask, gateway and
 * the configuration result check it and throw std::invalid_argument. Both the from_json readers in
 * wire_format.cpp and the one-pass reader in plain_reply.cpp fill messages through these setters.
 * No method takes a lock, so threads that share a message must synchronize outside it.
 */
#include <devscout/messages.hpp>

#include "address_patterns.hpp"

#include <bit>
#include <stdexcept>

namespace ds {
namespace {

using sdk::system::event_type;

// Checks first, so that a refused value leaves the field as it was.
void assign_ip(std::string& field, const std::string& value) {
    if (!detail::is_ipv4_address(value)) throw std::invalid_argument{"Invalid IP address"};
    field = value;
}

// True for the values from UNKNOWN to RESERVED_IP, both ends included. An enum variable can hold a
// number that no enumerator names, for example after a cast, and
// configuration_response::set_result uses this test to refuse it. UNKNOWN must stay the lowest
// enumerator and RESERVED_IP the highest: a result added past RESERVED_IP would be refused until
// the upper bound moves.
bool is_known_result(sdk::system::operation_result result) {
    // Compared as signed numbers, since UNKNOWN lies below zero: the name table in wire_format.cpp
    // puts it at -1 and RESERVED_IP at 8, so -1 and 8 pass while -2 and 9 do not.
    const auto value = static_cast<std::int32_t>(result);
    return value >= static_cast<std::int32_t>(sdk::system::operation_result::UNKNOWN) &&
           value <= static_cast<std::int32_t>(sdk::system::operation_result::RESERVED_IP);
}

}  // namespace

// discovery_request

discovery_request::discovery_request() : event{event_type::DISCOVERY_REQUEST} {}

// The request id decides: the type is the same for two objects made by the constructor above.
bool discovery_request::operator==(const discovery_request& other) const {
    return request_id() == other.request_id() && type_of_service() == other.type_of_service();
}

// discovery_response

discovery_response::discovery_response() : event{event_type::DISCOVERY_RESPONSE} {}

// Like the other text getters, hands out a fresh copy: changing the result does not touch the
// message, and the copy may outlive it.
std::string discovery_response::mac() const { return mac_; }
std::string discovery_response::hardware_version() const { return hardware_version_; }
std::string discovery_response::device_type() const { return device_type_; }
std::string discovery_response::device_url() const { return device_url_; }
std::string discovery_response::serial_number() const { return serial_number_; }
std::string discovery_response::article_number() const { return article_number_; }
std::string discovery_response::device_firmware() const { return device_firmware_; }
std::string discovery_response::user_defined_name() const { return user_defined_name_; }
std::string discovery_response::manufacture_date() const { return manufacture_date_; }
std::string discovery_response::manufacturer() const { return manufacturer_; }
std::string discovery_response::nic_name() const { return nic_name_; }
std::string discovery_response::ip() const { return ip_; }
std::string discovery_response::mask() const { return mask_; }
std::string discovery_response::gateway() const { return gateway_; }
bool discovery_response::authentication() const { return authentication_; }

sdk::messages::ai_gateway_status discovery_response::ai_gateway_status() const {
    return ai_gateway_status_;
}

sdk::system::network_method_type discovery_response::network_method() const {
    return network_method_;
}

DeviceAdministrationFbbApi::DeviceState discovery_response::state() const { return state_; }
std::int64_t discovery_response::status_value() const { return status_value_; }
// Copies the whole list at each call, so take it once before a loop instead of calling this for
// each element.
std::vector<std::string> discovery_response::info_messages() const { return info_messages_; }
std::uint32_t discovery_response::capability() const { return capability_; }

// True only when each bit of flag is set in the mask. With the mask at 0b0101, a flag of 0b0100
// gives true and a flag of 0b0110 gives false, as bit 1 is missing. A flag of 0 gives true for any
// mask.
bool discovery_response::capability(sdk::system::capabilities flag) const {
    const auto bits = static_cast<std::uint32_t>(flag);
    return (capability_ & bits) == bits;
}

// Throws before the assignment, so an earlier address survives a refused one. The text is stored
// as given, without changing letter case or separators, and operator== compares it character by
// character.
void discovery_response::set_mac(const std::string& mac) {
    if (!detail::is_mac_address(mac)) throw std::invalid_argument{"Invalid MAC address"};
    mac_ = mac;
}

void discovery_response::set_hardware_version(const std::string& hardware_version) {
    hardware_version_ = hardware_version;
}
void discovery_response::set_device_type(const std::string& device_type) {
    device_type_ = device_type;
}
void discovery_response::set_device_url(const std::string& device_url) { device_url_ = device_url; }
void discovery_response::set_serial_number(const std::string& serial_number) {
    serial_number_ = serial_number;
}
void discovery_response::set_article_number(const std::string& article_number) {
    article_number_ = article_number;
}
void discovery_response::set_device_firmware(const std::string& device_firmware) {
    device_firmware_ = device_firmware;
}
void discovery_response::set_user_defined_name(const std::string& user_defined_name) {
    user_defined_name_ = user_defined_name;
}
void discovery_response::set_manufacture_date(const std::string& manufacture_date) {
    manufacture_date_ = manufacture_date;
}
void discovery_response::set_manufacturer(const std::string& manufacturer) {
    manufacturer_ = manufacturer;
}
void discovery_response::set_nic_name(const std::string& nic_name) { nic_name_ = nic_name; }
// Each address is checked alone: nothing compares the IP with the mask or the gateway, so the
// three setters can run in any order.
void discovery_response::set_ip(const std::string& ip) { assign_ip(ip_, ip); }
void discovery_response::set_mask(const std::string& mask) { assign_ip(mask_, mask); }
void discovery_response::set_gateway(const std::string& gateway) { assign_ip(gateway_, gateway); }
void discovery_response::set_authentication(bool authentication) {
    authentication_ = authentication;
}
void discovery_response::set_ai_gateway_status(const sdk::messages::ai_gateway_status& status) {
    ai_gateway_status_ = status;
}
void discovery_response::set_network_method(const sdk::system::network_method_type& method) {
    network_method_ = method;
}
void discovery_response::set_state(const DeviceAdministrationFbbApi::DeviceState& state) {
    state_ = state;
}
void discovery_response::set_status_value(std::int64_t value) { status_value_ = value; }
// Replaces the whole mask, while the overload below touches one bit. The number is kept as it
// comes, including bits that no capabilities value names.
void discovery_response::set_capability(std::uint32_t mask) { capability_ = mask; }

// Switches one bit on or off and leaves the others alone. When flag has several bits set, only the
// highest of them is changed.
void discovery_response::set_capability(const sdk::system::capabilities& flag, bool enabled) {
    const auto value = static_cast<std::uint32_t>(flag);
    // Zero has no highest bit: bit_width would return 0 and leave no valid shift count for the
    // next step.
    if (value == 0) return;
    // bit_width counts the highest set bit from one, hence the minus one. For 0b0110 it returns 3,
    // so bit becomes 1 << 2 = 0b0100; for a single-bit value such as 0b1000, bit equals the value.
    const std::uint32_t bit = std::uint32_t{1} << (std::bit_width(value) - 1);
    // With capability_ at 0b0011 and bit at 0b0010, enabling gives 0b0011 again and disabling
    // gives 0b0001.
    capability_ = enabled ? (capability_ | bit) : (capability_ & ~bit);
}

// Adds to the end and drops nothing, so decoding twice into the same object keeps the messages of
// both rounds. Use a new object for each reply.
void discovery_response::append_info_message(const std::string& message) {
    info_messages_.push_back(message);
}

// Info messages must match in order as well as in content. The manufacture date, the nic name and
// the AI gateway status take no part, so replies that differ only in those compare equal.
bool discovery_response::operator==(const discovery_response& other) const {
    return request_id() == other.request_id() && mac_ == other.mac_ &&
           hardware_version_ == other.hardware_version_ && device_type_ == other.device_type_ &&
           device_url_ == other.device_url_ && serial_number_ == other.serial_number_ &&
           article_number_ == other.article_number_ && device_firmware_ == other.device_firmware_ &&
           user_defined_name_ == other.user_defined_name_ && manufacturer_ == other.manufacturer_ &&
           ip_ == other.ip_ && mask_ == other.mask_ && gateway_ == other.gateway_ &&
           network_method_ == other.network_method_ && state_ == other.state_ &&
           status_value_ == other.status_value_ && info_messages_ == other.info_messages_ &&
           capability_ == other.capability_ && authentication_ == other.authentication_;
}

// configuration_request

configuration_request::configuration_request() : event{event_type::CONFIGURATION_REQUEST} {}

std::string configuration_request::article_number() const { return article_number_; }
std::string configuration_request::serial_number() const { return serial_number_; }
std::string configuration_request::nic_name() const { return nic_name_; }
std::string configuration_request::ip() const { return ip_; }
std::string configuration_request::mask() const { return mask_; }
std::string configuration_request::gateway() const { return gateway_; }
std::string configuration_request::user_defined_name() const { return user_defined_name_; }
std::string configuration_request::username() const { return username_; }
// Hands back the text exactly as set_password stored it; this class neither enciphers nor
// deciphers.
std::string configuration_request::password() const { return password_; }

sdk::system::network_method_type configuration_request::network_method() const {
    return network_method_;
}

void configuration_request::set_article_number(const std::string& article_number) {
    article_number_ = article_number;
}
void configuration_request::set_serial_number(const std::string& serial_number) {
    serial_number_ = serial_number;
}
void configuration_request::set_nic_name(const std::string& nic_name) { nic_name_ = nic_name; }
void configuration_request::set_ip(const std::string& ip) { assign_ip(ip_, ip); }
void configuration_request::set_mask(const std::string& mask) { assign_ip(mask_, mask); }
void configuration_request::set_gateway(const std::string& gateway) {
    assign_ip(gateway_, gateway);
}
void configuration_request::set_user_defined_name(const std::string& user_defined_name) {
    user_defined_name_ = user_defined_name;
}
void configuration_request::set_username(const std::string& username) { username_ = username; }
void configuration_request::set_password(const std::string& password) { password_ = password; }
void configuration_request::set_network_method(const sdk::system::network_method_type& method) {
    network_method_ = method;
}

// Username and password are not compared: two requests with the same id, device and settings are
// equal even when their credentials differ.
bool configuration_request::operator==(const configuration_request& other) const {
    return request_id() == other.request_id() && type_of_service() == other.type_of_service() &&
           article_number_ == other.article_number_ && serial_number_ == other.serial_number_ &&
           nic_name_ == other.nic_name_ && ip_ == other.ip_ && mask_ == other.mask_ &&
           gateway_ == other.gateway_ && network_method_ == other.network_method_ &&
           user_defined_name_ == other.user_defined_name_;
}

// configuration_response

configuration_response::configuration_response() : event{event_type::CONFIGURATION_RESPONSE} {}

std::string configuration_response::article_number() const { return article_number_; }
std::string configuration_response::serial_number() const { return serial_number_; }
sdk::system::operation_result configuration_response::result() const { return result_; }

void configuration_response::set_article_number(const std::string& article_number) {
    article_number_ = article_number;
}
void configuration_response::set_serial_number(const std::string& serial_number) {
    serial_number_ = serial_number;
}

// Refuses a number outside the known results and then keeps the earlier one. Values that come from
// operation_result_from_name are in range already, so the check matters for callers that build a
// result in another way.
void configuration_response::set_result(const sdk::system::operation_result& result) {
    if (!is_known_result(result)) throw std::invalid_argument{"Invalid parameter"};
    result_ = result;
}

// The request id takes part, so the same result from the same device for two different requests
// compares unequal.
bool configuration_response::operator==(const configuration_response& other) const {
    return request_id() == other.request_id() && type_of_service() == other.type_of_service() &&
           article_number_ == other.article_number_ && serial_number_ == other.serial_number_ &&
           result_ == other.result_;
}

// localize_request

localize_request::localize_request() : event{event_type::LOCALIZE_REQUEST} {}

std::string localize_request::article_number() const { return article_number_; }
std::string localize_request::serial_number() const { return serial_number_; }
std::string localize_request::username() const { return username_; }
std::string localize_request::password() const { return password_; }

void localize_request::set_article_number(const std::string& article_number) {
    article_number_ = article_number;
}
void localize_request::set_serial_number(const std::string& serial_number) {
    serial_number_ = serial_number;
}
void localize_request::set_username(const std::string& username) { username_ = username; }
void localize_request::set_password(const std::string& password) { password_ = password; }

// As with configuration_request, credentials are left out: id, type and addressed device decide.
bool localize_request::operator==(const localize_request& other) const {
    return request_id() == other.request_id() && type_of_service() == other.type_of_service() &&
           article_number_ == other.article_number_ && serial_number_ == other.serial_number_;
}

// localize_response

localize_response::localize_response() : event{event_type::LOCALIZE_RESPONSE} {}

std::string localize_response::article_number() const { return article_number_; }
std::string localize_response::serial_number() const { return serial_number_; }
sdk::system::operation_result localize_response::result() const { return result_; }

void localize_response::set_article_number(const std::string& article_number) {
    article_number_ = article_number;
}
void localize_response::set_serial_number(const std::string& serial_number) {
    serial_number_ = serial_number;
}
void localize_response::set_result(const sdk::system::operation_result& result) {
    result_ = result;
}

bool localize_response::operator==(const localize_response& other) const {
    return request_id() == other.request_id() && type_of_service() == other.type_of_service() &&
           article_number_ == other.article_number_ && serial_number_ == other.serial_number_ &&
           result_ == other.result_;
}

}  // namespace ds
