#pragma once

// The JSON form of the six protocol messages: one compact JSON object per datagram, members in
// ascending key order (nlohmann::json's default object type keeps them so). `to_json` writes a
// message; `from_json` fills a default-constructed message from a whole received message and
// throws on anything it cannot use.

#include <devscout/messages.hpp>
#include <devscout/sdk_types.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ds {

// The devices' whole vocabulary of actions; the library writes and decodes GET, SET, LOCALIZE
// and REPLY.
enum class action_type : std::int32_t {
    UNKNOWN = 0,
    GET,
    SET,
    REPLY,
    SUBSCRIBE,
    NOTIFY,
    LOCALIZE,
    REBOOT,
    RESET_NETWORK,
    RESET_SETTINGS,
    RESET_INDUSTRIAL_ETHERNET,
    UNSUBSCRIBE,
    LOGIN,
    LOGOUT,
    IPERF,
    DELETE,
    CREATE,
    TEACH,
    DISKLOADER_MODE,
    FS_LIST_DIRECTORY,
    FS_LIST_DIRECTORIES,
    FS_DELETE,
    FS_RENAME,
    FS_DUPLICATE,
    FS_NEW_DIRECTORY,
    FS_MOVE,
    FS_COPY,
    FS_DOWNLOAD,
    CALIBRATE,
};

// Wire names. Writing a value outside its table gives an empty text; reading compares exactly,
// letter case included.
std::string_view action_name(action_type action);
action_type action_from_name(std::string_view name);  // UNKNOWN when not a known name
std::string_view network_method_name(sdk::system::network_method_type method);
std::optional<sdk::system::network_method_type> network_method_from_name(std::string_view name);
std::string_view operation_result_name(sdk::system::operation_result result);
std::optional<sdk::system::operation_result> operation_result_from_name(std::string_view name);
std::string_view device_state_name(DeviceAdministrationFbbApi::DeviceState state);
// A name outside the five states reads as DeviceState_UNKNOWN.
DeviceAdministrationFbbApi::DeviceState device_state_from_name(std::string_view name);

// What every message carries: the action, the request id and the body, which is written under
// "results" for a reply and under "parameters" for every other action.
struct message_envelope {
    std::string id;
    action_type action = action_type::UNKNOWN;
    nlohmann::json body;
};
void to_json(nlohmann::json& j, const message_envelope& envelope);

struct network_details {
    std::string nic_name;
    std::string ip;
    std::string mask;
    std::string gateway;
    std::string method;
};
void to_json(nlohmann::json& j, const network_details& network);

struct device_status_details {
    std::int64_t value = 0;
    std::string state;
    std::vector<std::string> info;
};
void to_json(nlohmann::json& j, const device_status_details& status);

struct credentials {
    std::string username;
    std::string password;
};
void to_json(nlohmann::json& j, const credentials& credentials);

// The "deviceDetails" section of a discovery reply.
struct device_details {
    bool ai_gateway_settings_active = false;
    sdk::messages::ai_gateway_status ai_gateway_status;
    std::string article_number;
    bool authentication = false;
    std::uint32_t capabilities = 0;
    device_status_details device_status;
    std::string device_type;
    std::string device_url;
    std::string firmware_version;
    std::string hardware_version;
    std::string host_id;
    std::string mac;
    std::string manufacture_date;
    std::string manufacturer;
    network_details network;
    std::string serial_number;
    std::string user_defined_name;
};
void to_json(nlohmann::json& j, const device_details& details);

void to_json(nlohmann::json& j, const discovery_request& message);
void to_json(nlohmann::json& j, const discovery_response& message);
void to_json(nlohmann::json& j, const configuration_request& message);
void to_json(nlohmann::json& j, const configuration_response& message);
void to_json(nlohmann::json& j, const localize_request& message);
void to_json(nlohmann::json& j, const localize_response& message);

// The readers leave credentials as they travel (enciphered); the decoder deciphers them.
void from_json(const nlohmann::json& j, discovery_request& message);
void from_json(const nlohmann::json& j, discovery_response& message);
void from_json(const nlohmann::json& j, configuration_request& message);
void from_json(const nlohmann::json& j, configuration_response& message);
void from_json(const nlohmann::json& j, localize_request& message);
void from_json(const nlohmann::json& j, localize_response& message);

}  // namespace ds

namespace sdk::messages {
void to_json(nlohmann::json& j, const ai_gateway_status& status);
void from_json(const nlohmann::json& j, ai_gateway_status& status);
}  // namespace sdk::messages
