#pragma once

// The event text: the JSON form in which a received reply crosses from the library side to the
// service. Objects keep their members sorted by key; texts are rendered with 4-space indentation
// in strict UTF-8.

#include <devscout/event.hpp>
#include <devscout/messages.hpp>
#include <devscout/sdk_types.hpp>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace kestrino::service::discovery::bridge {

using Json = nlohmann::json;  // members sorted by key

// The part every reply text shares.
struct ReplyEnvelope {
    std::string id{};
    std::string action{"REPLY"};
    Json results = Json::object();
};

Json reply_envelope_to_json(const ReplyEnvelope& envelope);

// The name of an operation result, or "" for a value outside -1..8.
std::string_view operation_result_name(sdk::system::operation_result result) noexcept;

Json configuration_response_to_json(const ds::configuration_response& reply);
Json localize_response_to_json(const ds::localize_response& reply);
Json discovery_response_to_json(const ds::discovery_response& reply);

// The library's record behind a deviceDetails object; all texts empty, flags false, numbers 0.
struct NetworkDetails {
    std::string nic_name, ip, mask, gateway, method;
};
struct DeviceStatusDetails {
    std::int64_t value{0};
    std::string state{};
    std::vector<std::string> info{};
};
struct DeviceDetailsRecord {
    std::string mac, hardware_version, device_type, device_url, serial_number, article_number, firmware_version,
        user_defined_name, manufacture_date, manufacturer, host_id;
    bool authentication{false};
    std::uint32_t capabilities{0};
    NetworkDetails network{};
    DeviceStatusDetails device_status{};
    sdk::messages::ai_gateway_status ai_gateway_status{};
    bool ai_gateway_settings_active{false};
};

Json device_details_to_json(const DeviceDetailsRecord& details);
Json network_to_json(const NetworkDetails& network);
Json ai_gateway_status_to_json(const sdk::messages::ai_gateway_status& status);

// The whole text of one received event, with "ipOfAssociatedNic" set to the receiving card (and,
// for a discovery reply, "datagramSize" to the length of the datagram that carried it);
// nothing for a kind the hub does not handle. Throws when the text cannot be rendered (bytes
// that are not UTF-8).
std::optional<std::string> event_to_json(const ds::event_with_metadata& event);

}  // namespace kestrino::service::discovery::bridge
