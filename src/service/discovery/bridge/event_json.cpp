#include "service/discovery/bridge/event_json.hpp"

#include <array>
#include <utility>

namespace kestrino::service::discovery::bridge {

namespace {

constexpr std::array<std::string_view, 10> kOperationResultNames{
    "UNKNOWN",           "ACCEPTED",       "ERROR",          "BUSY",         "NOT_SUPPORTED",
    "INVALID_NETWORK_CONFIG", "INVALID_USER_NAME", "NOT_AUTHORIZED", "INVALID_RIGHTS", "RESERVED_IP"};

std::string_view network_method_name(sdk::system::network_method_type method) noexcept {
    switch (method) {
        case sdk::system::network_method_type::UNKNOWN: return "UNKNOWN";
        case sdk::system::network_method_type::PERSISTENT_IP: return "PERSISTENT_IP";
        case sdk::system::network_method_type::DHCP: return "DHCP";
    }
    return "";
}

template <class Reply>
Json device_reply_to_json(const Reply& reply, const char* result_key) {
    auto object = reply_envelope_to_json(ReplyEnvelope{});
    object["id"] = reply.request_id();
    object["results"][result_key] = operation_result_name(reply.result());
    object["articleNumber"] = reply.article_number();
    object["serialNumber"] = reply.serial_number();
    return object;
}

}  // namespace

Json reply_envelope_to_json(const ReplyEnvelope& envelope) {
    return Json{{"id", envelope.id}, {"action", envelope.action}, {"results", envelope.results}};
}

std::string_view operation_result_name(sdk::system::operation_result result) noexcept {
    const auto index = static_cast<std::int64_t>(result) + 1;
    if (index < 0 || index >= static_cast<std::int64_t>(kOperationResultNames.size())) return "";
    return kOperationResultNames[static_cast<std::size_t>(index)];
}

Json configuration_response_to_json(const ds::configuration_response& reply) {
    return device_reply_to_json(reply, "configuration");
}

Json localize_response_to_json(const ds::localize_response& reply) { return device_reply_to_json(reply, "localize"); }

Json network_to_json(const NetworkDetails& network) {
    return Json{{"nic_name", network.nic_name},
                {"ip", network.ip},
                {"mask", network.mask},
                {"gateway", network.gateway},
                {"method", network.method}};
}

Json ai_gateway_status_to_json(const sdk::messages::ai_gateway_status& status) {
    return Json{{"active", status.active}, {"connectedTo", status.connected_to}};
}

Json device_details_to_json(const DeviceDetailsRecord& d) {
    return Json{
        {"mac", d.mac},
        {"hardwareVersion", d.hardware_version},
        {"deviceType", d.device_type},
        {"deviceUrl", d.device_url},
        {"serialNumber", d.serial_number},
        {"articleNumber", d.article_number},
        {"firmwareVersion", d.firmware_version},
        {"userDefinedName", d.user_defined_name},
        {"manufactureDate", d.manufacture_date},
        {"manufacturer", d.manufacturer},
        {"hostID", d.host_id},
        {"authentication", d.authentication},
        {"capabilities", d.capabilities},
        {"network", network_to_json(d.network)},
        {"deviceStatus",
         Json{{"value", d.device_status.value}, {"state", d.device_status.state}, {"info", d.device_status.info}}},
        {"aiGatewayStatus", ai_gateway_status_to_json(d.ai_gateway_status)},
        {"aiGatewaySettingsActive", d.ai_gateway_settings_active},
    };
}

Json discovery_response_to_json(const ds::discovery_response& reply) {
    auto object = reply_envelope_to_json(ReplyEnvelope{});
    object["id"] = reply.request_id();

    auto details = device_details_to_json(DeviceDetailsRecord{});
    details["mac"] = reply.mac();
    details["hardwareVersion"] = reply.hardware_version();
    details["deviceType"] = reply.device_type();
    details["deviceUrl"] = reply.device_url();
    details["serialNumber"] = reply.serial_number();
    details["articleNumber"] = reply.article_number();
    details["firmwareVersion"] = reply.device_firmware();
    details["userDefinedName"] = reply.user_defined_name();
    details["manufacturer"] = reply.manufacturer();
    details["manufactureDate"] = reply.manufacture_date();
    details["capabilities"] = reply.capability();
    auto& network = details["network"];
    network["ip"] = reply.ip();
    network["mask"] = reply.mask();
    network["gateway"] = reply.gateway();
    network["method"] = network_method_name(reply.network_method());
    auto& status = details["deviceStatus"];
    status["state"] = DeviceAdministrationFbbApi::EnumNameDeviceState(reply.state());
    status["value"] = reply.status_value();
    status["info"] = reply.info_messages();
    details["authentication"] = reply.authentication();
    details["aiGatewayStatus"] = ai_gateway_status_to_json(reply.ai_gateway_status());

    object["results"]["deviceDetails"] = std::move(details);
    return object;
}

std::optional<std::string> event_to_json(const ds::event_with_metadata& event) {
    if (!event.message) return std::nullopt;
    Json object;
    switch (event.message->type_of_service()) {
        case sdk::system::event_type::DISCOVERY_RESPONSE:
            object = discovery_response_to_json(dynamic_cast<const ds::discovery_response&>(*event.message));
            break;
        case sdk::system::event_type::CONFIGURATION_RESPONSE:
            object = configuration_response_to_json(dynamic_cast<const ds::configuration_response&>(*event.message));
            break;
        case sdk::system::event_type::LOCALIZE_RESPONSE:
            object = localize_response_to_json(dynamic_cast<const ds::localize_response&>(*event.message));
            break;
        default:
            return std::nullopt;
    }
    object["ipOfAssociatedNic"] = event.nic_ip;
    // What a device's reply takes on the wire: a rename must not make it pass the datagram limit.
    if (event.message->type_of_service() == sdk::system::event_type::DISCOVERY_RESPONSE && event.datagram_size > 0)
        object["datagramSize"] = event.datagram_size;
    return object.dump(4, ' ', /*ensure_ascii=*/false, Json::error_handler_t::strict);
}

}  // namespace kestrino::service::discovery::bridge
