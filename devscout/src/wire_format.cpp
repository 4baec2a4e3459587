/*
 * Translates the messages to and from their JSON form with nlohmann::json. Name tables map enum
 * values to wire names and back; record structs describe the nested sections; the writers build an
 * envelope and fill its body; the readers pull each field out and pass it to the message's
 * setters. A missing key or a wrong type surfaces as an exception of the JSON library, a refused
 * value as a standard one. Readers set fields one by one, so a message whose reading threw may be
 * partly filled and should be dropped. They do not look at the action, so the caller must pick the
 * right message type first.
 */
#include "wire_format.hpp"

#include <devscout/sdk_constants.hpp>

#include <array>
#include <cstdint>
#include <stdexcept>

namespace ds {
namespace {

using nlohmann::json;
using sdk::system::network_method_type;
using sdk::system::operation_result;

// Indexed by the numeric value of action_type, so the order is part of the mapping: REPLY sits at
// index 3. A name put in the middle would shift those after it, in both directions of the
// translation.
constexpr std::array<std::string_view, 29> kActionNames{"UNKNOWN",
                                                        "GET",
                                                        "SET",
                                                        "REPLY",
                                                        "SUBSCRIBE",
                                                        "NOTIFY",
                                                        "LOCALIZE",
                                                        "REBOOT",
                                                        "RESET_NETWORK",
                                                        "RESET_SETTINGS",
                                                        "RESET_INDUSTRIAL_ETHERNET",
                                                        "UNSUBSCRIBE",
                                                        "LOGIN",
                                                        "LOGOUT",
                                                        "IPERF",
                                                        "DELETE",
                                                        "CREATE",
                                                        "TEACH",
                                                        "DISKLOADER_MODE",
                                                        "FS_LIST_DIRECTORY",
                                                        "FS_LIST_DIRECTORIES",
                                                        "FS_DELETE",
                                                        "FS_RENAME",
                                                        "FS_DUPLICATE",
                                                        "FS_NEW_DIRECTORY",
                                                        "FS_MOVE",
                                                        "FS_COPY",
                                                        "FS_DOWNLOAD",
                                                        "CALIBRATE"};

// Indexed by value plus one.
constexpr std::array<std::string_view, 3> kNetworkMethodNames{"UNKNOWN", "PERSISTENT_IP", "DHCP"};
// Uses the same shift as the table above: UNKNOWN at index 0 stands for -1, ACCEPTED for 0 and
// RESERVED_IP for 8.
constexpr std::array<std::string_view, 10> kOperationResultNames{"UNKNOWN",
                                                                 "ACCEPTED",
                                                                 "ERROR",
                                                                 "BUSY",
                                                                 "NOT_SUPPORTED",
                                                                 "INVALID_NETWORK_CONFIG",
                                                                 "INVALID_USER_NAME",
                                                                 "NOT_AUTHORIZED",
                                                                 "INVALID_RIGHTS",
                                                                 "RESERVED_IP"};

template <std::size_t N>
std::string_view name_at(const std::array<std::string_view, N>& names, std::int64_t index) {
    // Both bounds are tested while the index is still signed; a negative one cast to size_t would
    // become huge. Outside the table the answer is an empty view, not an exception.
    if (index < 0 || index >= static_cast<std::int64_t>(N)) return {};
    return names[static_cast<std::size_t>(index)];
}

template <std::size_t N>
std::optional<std::int64_t> index_of(const std::array<std::string_view, N>& names,
                                     std::string_view name) {
    // Exact, case-sensitive comparison: "GET" is found in the action table, "get" is not. The
    // result is the position in the table, which the callers shift back to the enum value.
    for (std::size_t i = 0; i < N; ++i)
        if (names[i] == name) return static_cast<std::int64_t>(i);
    return std::nullopt;
}

// Reads a required text. at throws when the key is missing, and get throws when the value is not a
// string, so a number is not turned into text.
std::string text(const json& object, std::string_view key) {
    return object.at(key).get<std::string>();
}

// The library converts a floating number by a plain cast, which is undefined outside the target's
// range; such a number comes only from a broken or hostile sender, so it is refused (NaN too, as
// every comparison with it is false).
void refuse_float_outside(const json& number, bool (*in_range)(double)) {
    if (number.is_number_float() && !in_range(number.get<double>()))
        throw std::out_of_range{"Number out of range"};
}

// Any JSON number or a boolean, as the library converts them to 32 bits.
std::uint32_t capability_mask(const json& number) {
    // The cast drops the fraction, so the limits are those of the truncated result: -0.5 becomes 0
    // and 4294967295.5 becomes 4294967295, while -1.0 and 4294967296.0 are refused.
    refuse_float_outside(number, [](double v) { return v > -1.0 && v < 4294967296.0; });
    return number.get<std::uint32_t>();
}

// Any JSON number (not a boolean), as the library converts them to 64 bits.
std::int64_t status_value(const json& number) {
    // The lower bound is -2^63, which fits into 64 bits, so it is included. The upper bound is
    // 2^63, one more than the largest value, so it is excluded. A test against the largest value
    // itself would not work, as it rounds up to 2^63 when turned into a double.
    refuse_float_outside(
        number, [](double v) { return v >= -9223372036854775808.0 && v < 9223372036854775808.0; });
    return number.get<std::int64_t>();
}

// Null adds nothing, a single text adds one message and a list adds one for each element. An
// element that is not a text throws after the ones before it have been added.
void read_info_messages(const json& info, discovery_response& message) {
    if (info.is_null()) return;
    if (info.is_string()) {
        message.append_info_message(info.get<std::string>());
        return;
    }
    // Without this test an object would slip through, because iterating a JSON object walks its
    // values: {"a": "x"} would be taken as the list ["x"].
    if (!info.is_array()) throw std::invalid_argument{"Info is not a list of texts"};
    for (const auto& element : info) message.append_info_message(element.get<std::string>());
}

// A name outside the table is an error here, unlike a device state, which falls back to UNKNOWN.
// The text "UNKNOWN" itself is in the table and is accepted.
network_method_type network_method(const json& network) {
    const auto method = network_method_from_name(text(network, "method"));
    if (!method) throw std::invalid_argument{"Unknown network method"};
    return *method;
}

operation_result result(const json& section, std::string_view key) {
    const auto value = operation_result_from_name(text(section, key));
    if (!value) throw std::invalid_argument{"Unknown operation result"};
    return *value;
}

// Leaves the body null. Writers then index into it, and the library turns a null value into an
// object on the first such access.
json envelope(const event& message, action_type action) {
    return message_envelope{message.request_id(), action, nullptr};
}

// The device a request is for or a reply comes from, named at the top level.
template <class Message>
void write_addressee(json& j, const Message& message) {
    // Adds to j, so it has to run after j has been assigned from envelope; that assignment
    // replaces the whole value and would drop both keys.
    j["articleNumber"] = message.article_number();
    j["serialNumber"] = message.serial_number();
}

// The request id and the addressee, read from the top level (the discovery pair has no addressee).
template <class Message>
void read_id_and_addressee(const json& j, Message& message) {
    message.set_article_number(text(j, "articleNumber"));
    message.set_request_id(text(j, "id"));
    message.set_serial_number(text(j, "serialNumber"));
}

}  // namespace

std::string_view action_name(action_type action) {
    return name_at(kActionNames, static_cast<std::int64_t>(action));
}

action_type action_from_name(std::string_view name) {
    // Never fails: a name that is not found gives 0, which is UNKNOWN. Compare against the
    // expected action to notice a bad one.
    return static_cast<action_type>(index_of(kActionNames, name).value_or(0));
}

std::string_view network_method_name(network_method_type method) {
    // The plus one moves the lowest value, -1, to index 0; DHCP has the value 1 and so lands on
    // index 2.
    return name_at(kNetworkMethodNames, static_cast<std::int64_t>(method) + 1);
}

std::optional<network_method_type> network_method_from_name(std::string_view name) {
    const auto index = index_of(kNetworkMethodNames, name);
    if (!index) return std::nullopt;
    // Undoes the shift of network_method_name: PERSISTENT_IP is found at index 1 and becomes 0. An
    // empty optional keeps "not found" apart from the valid UNKNOWN.
    return static_cast<network_method_type>(*index - 1);
}

std::string_view operation_result_name(operation_result result) {
    return name_at(kOperationResultNames, static_cast<std::int64_t>(result) + 1);
}

std::optional<operation_result> operation_result_from_name(std::string_view name) {
    const auto index = index_of(kOperationResultNames, name);
    if (!index) return std::nullopt;
    // The same shift back: BUSY is found at index 3 and becomes 2.
    return static_cast<operation_result>(*index - 1);
}

std::string_view device_state_name(DeviceAdministrationFbbApi::DeviceState state) {
    return DeviceAdministrationFbbApi::EnumNameDeviceState(state);
}

DeviceAdministrationFbbApi::DeviceState device_state_from_name(std::string_view name) {
    // The position counts from the first name, so DeviceState_MIN is added to reach the enum
    // value. A name this table lacks gives UNKNOWN, and the rest of the reply can still be read.
    const auto index = index_of(DeviceAdministrationFbbApi::EnumNamesDeviceState(), name);
    if (!index) return DeviceAdministrationFbbApi::DeviceState_UNKNOWN;
    return static_cast<DeviceAdministrationFbbApi::DeviceState>(
        *index + DeviceAdministrationFbbApi::DeviceState_MIN);
}

// Records

void to_json(json& j, const message_envelope& envelope) {
    // The body goes under "results" for a reply and under "parameters" for any other action. A
    // writer must index the same key afterwards, or it would add a second section beside the null
    // one.
    j = json{{"action", action_name(envelope.action)},
             {"id", envelope.id},
             {envelope.action == action_type::REPLY ? "results" : "parameters", envelope.body}};
}

void to_json(json& j, const network_details& network) {
    // The library makes an object of this list because each entry is a pair that starts with a
    // text; one entry of another shape would turn the whole into an array.
    j = json{{"gateway", network.gateway},
             {"ip", network.ip},
             {"mask", network.mask},
             {"method", network.method},
             {"nic_name", network.nic_name}};
}

void to_json(json& j, const device_status_details& status) {
    j = json{{"info", status.info}, {"state", status.state}, {"value", status.value}};
}

void to_json(json& j, const credentials& credentials) {
    j = json{{"password", credentials.password}, {"username", credentials.username}};
}

void to_json(json& j, const device_details& details) {
    // Seventeen keys: the fifteen that the reader in plain_reply.cpp lists, plus
    // aiGatewaySettingsActive and hostID. The network, device status and AI gateway status are
    // nested objects made by their own to_json.
    j = json{{"aiGatewaySettingsActive", details.ai_gateway_settings_active},
             {"aiGatewayStatus", details.ai_gateway_status},
             {"articleNumber", details.article_number},
             {"authentication", details.authentication},
             {"capabilities", details.capabilities},
             {"deviceStatus", details.device_status},
             {"deviceType", details.device_type},
             {"deviceUrl", details.device_url},
             {"firmwareVersion", details.firmware_version},
             {"hardwareVersion", details.hardware_version},
             {"hostID", details.host_id},
             {"mac", details.mac},
             {"manufactureDate", details.manufacture_date},
             {"manufacturer", details.manufacturer},
             {"network", details.network},
             {"serialNumber", details.serial_number},
             {"userDefinedName", details.user_defined_name}};
}

// Writers

void to_json(json& j, const discovery_request& message) {
    j = envelope(message, action_type::GET);
    // The key alone is the question: its value stays null, and the reply carries the details under
    // the same key.
    j["parameters"][sdk::keys::DEVICE_DETAILS] = nullptr;
}

void to_json(json& j, const discovery_response& message) {
    // Written but never read back: the gateway-settings flag, the host id and the card name.
    device_details details;
    details.ai_gateway_status = message.ai_gateway_status();
    details.article_number = message.article_number();
    details.authentication = message.authentication();
    details.capabilities = message.capability();
    // Filled by position: value, state name, then messages. The messages always go out as a list,
    // even when there is one or none, though the reader also takes null or a single text.
    details.device_status = {message.status_value(),
                             std::string{device_state_name(message.state())},
                             message.info_messages()};
    details.device_type = message.device_type();
    details.device_url = message.device_url();
    details.firmware_version = message.device_firmware();
    details.hardware_version = message.hardware_version();
    details.mac = message.mac();
    details.manufacture_date = message.manufacture_date();
    details.manufacturer = message.manufacturer();
    details.network.ip = message.ip();
    details.network.mask = message.mask();
    details.network.gateway = message.gateway();
    details.network.method = network_method_name(message.network_method());
    details.serial_number = message.serial_number();
    details.user_defined_name = message.user_defined_name();

    // From here on j is the envelope; the details are built beforehand and put in with one
    // assignment.
    j = envelope(message, action_type::REPLY);
    j["results"][sdk::keys::DEVICE_DETAILS] = details;
}

void to_json(json& j, const configuration_request& message) {
    // The credentials go out as the object holds them; the engine stores them enciphered.
    const network_details network{message.nic_name(), message.ip(), message.mask(),
                                  message.gateway(),
                                  std::string{network_method_name(message.network_method())}};
    const credentials login{message.username(), message.password()};

    // Must precede the lines below, since it overwrites whatever j held.
    j = envelope(message, action_type::SET);
    // A reference into j, so the writes below land in the message itself. The configuration object
    // comes into being with the first key written to it.
    auto& parameters = j["parameters"];
    parameters[sdk::keys::CONFIGURATION]["userDefinedName"] = message.user_defined_name();
    parameters[sdk::keys::CONFIGURATION]["network"] = network;
    parameters[sdk::keys::CREDENTIALS] = login;
    write_addressee(j, message);
}

void to_json(json& j, const configuration_response& message) {
    j = envelope(message, action_type::REPLY);
    // The result is a bare name directly under the key, not an object, which is what result reads
    // back.
    j["results"][sdk::keys::CONFIGURATION] = operation_result_name(message.result());
    write_addressee(j, message);
}

void to_json(json& j, const localize_request& message) {
    const credentials login{message.username(), message.password()};
    j = envelope(message, action_type::LOCALIZE);
    write_addressee(j, message);
    j["parameters"][sdk::keys::CREDENTIALS] = login;
}

void to_json(json& j, const localize_response& message) {
    j = envelope(message, action_type::REPLY);
    j["results"][sdk::keys::LOCALIZE] = operation_result_name(message.result());
    write_addressee(j, message);
}

// Readers

void from_json(const json& j, discovery_request& message) { message.set_request_id(text(j, "id")); }

// Besides the library's exceptions this can throw std::invalid_argument, from the MAC and address
// setters, the network method and the info list, and std::out_of_range from the numeric checks. A
// caller should catch std::exception, the base of them all.
void from_json(const json& j, discovery_response& message) {
    message.set_request_id(text(j, "id"));
    const auto& details = j.at("results").at(sdk::keys::DEVICE_DETAILS);
    // The one optional section. When it is absent, the message keeps the status it had before.
    if (details.contains("aiGatewayStatus"))
        message.set_ai_gateway_status(
            details.at("aiGatewayStatus").get<sdk::messages::ai_gateway_status>());
    message.set_article_number(text(details, "articleNumber"));
    message.set_authentication(details.at("authentication").get<bool>());
    message.set_capability(capability_mask(details.at("capabilities")));

    const auto& status = details.at("deviceStatus");
    // The info key must be present even though its value may be null.
    read_info_messages(status.at("info"), message);
    message.set_state(device_state_from_name(text(status, "state")));
    message.set_status_value(status_value(status.at("value")));

    message.set_device_type(text(details, "deviceType"));
    message.set_device_url(text(details, "deviceUrl"));
    message.set_device_firmware(text(details, "firmwareVersion"));
    message.set_hardware_version(text(details, "hardwareVersion"));
    message.set_mac(text(details, "mac"));
    message.set_manufacture_date(text(details, "manufactureDate"));
    message.set_manufacturer(text(details, "manufacturer"));

    const auto& network = details.at("network");
    message.set_gateway(text(network, "gateway"));
    message.set_ip(text(network, "ip"));
    message.set_mask(text(network, "mask"));
    message.set_network_method(network_method(network));

    message.set_serial_number(text(details, "serialNumber"));
    message.set_user_defined_name(text(details, "userDefinedName"));
}

void from_json(const json& j, configuration_request& message) {
    // The id, article number and serial number stand beside "parameters" at the top level, not
    // inside it.
    read_id_and_addressee(j, message);

    const auto& parameters = j.at("parameters");
    const auto& configuration = parameters.at(sdk::keys::CONFIGURATION);
    const auto& network = configuration.at("network");
    message.set_gateway(text(network, "gateway"));
    message.set_ip(text(network, "ip"));
    message.set_mask(text(network, "mask"));
    message.set_network_method(network_method(network));
    // Required here, while the discovery reply is read without it.
    message.set_nic_name(text(network, "nic_name"));
    message.set_user_defined_name(text(configuration, "userDefinedName"));

    const auto& login = parameters.at(sdk::keys::CREDENTIALS);
    message.set_password(text(login, "password"));
    message.set_username(text(login, "username"));
}

void from_json(const json& j, configuration_response& message) {
    read_id_and_addressee(j, message);
    // An unknown name throws in result before set_result runs, so an earlier result stays in
    // place.
    message.set_result(result(j.at("results"), sdk::keys::CONFIGURATION));
}

void from_json(const json& j, localize_request& message) {
    read_id_and_addressee(j, message);
    const auto& login = j.at("parameters").at(sdk::keys::CREDENTIALS);
    message.set_password(text(login, "password"));
    message.set_username(text(login, "username"));
}

void from_json(const json& j, localize_response& message) {
    read_id_and_addressee(j, message);
    message.set_result(result(j.at("results"), sdk::keys::LOCALIZE));
}

}  // namespace ds

namespace sdk::messages {

// Placed in the namespace of the status type, because the library finds to_json and from_json by
// argument-dependent lookup; in ds the conversion would not be found.
void to_json(nlohmann::json& j, const ai_gateway_status& status) {
    j = nlohmann::json{{"active", status.active}, {"connectedTo", status.connected_to}};
}

void from_json(const nlohmann::json& j, ai_gateway_status& status) {
    // The section may be absent from a reply, but once present it needs both keys, or at throws.
    status.active = j.at("active").get<bool>();
    status.connected_to = j.at("connectedTo").get<std::string>();
}

}  // namespace sdk::messages
