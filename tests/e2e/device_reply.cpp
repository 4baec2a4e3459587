/*
 * Builds the JSON text of a device's discovery reply: the caller's fields are set among fixed
 * camera values, wrapped as results.deviceDetails, and the request id is put beside them. Fields
 * left unset go out with their defaults, mostly empty strings.
 */
#include "e2e/device_reply.hpp"

#include <nlohmann/json.hpp>

namespace kestrino::e2e {

std::string device_reply_text(const DeviceReply& reply) {
    // Braced pairs become JSON objects, while the lone {"Ready"} becomes an array of one string.
    const nlohmann::json details{
        {"aiGatewaySettingsActive", false},
        {"aiGatewayStatus", {{"active", false}, {"connectedTo", ""}}},
        {"articleNumber", "1110001"},
        {"authentication", false},
        {"capabilities", 3},
        {"deviceStatus", {{"info", {"Ready"}}, {"state", "ACTIVE"}, {"value", 0}}},
        {"deviceType", "Camera"},
        {"deviceUrl", ""},
        {"firmwareVersion", "1.4.2"},
        {"hardwareVersion", "B"},
        {"hostID", ""},
        {"mac", reply.mac},
        {"manufactureDate", "2023-05-04"},
        {"manufacturer", "Example Works"},
        {"network",
         {{"gateway", reply.gateway},
          {"ip", reply.ip},
          {"mask", "255.255.255.0"},
          {"method", reply.method},
          {"nic_name", reply.nic_name}}},
        {"serialNumber", reply.serial_number},
        {"userDefinedName", reply.name}};
    return nlohmann::json{{"action", "REPLY"}, {"id", reply.request_id}, {"results", {{"deviceDetails", details}}}}
        .dump();
}

}  // namespace kestrino::e2e
