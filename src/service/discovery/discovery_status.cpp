/*
 * Turns the status structs into JSON through overloads that nlohmann::json finds by
 * argument-dependent lookup; ordered_json keeps the members in the order assigned here.
 */
#include "service/discovery/discovery_status.hpp"

#include <nlohmann/json.hpp>

namespace kestrino::service::discovery {

void to_json(nlohmann::ordered_json& j, const AutoScannerStatus& status) {
    // Replaces whatever j held, so no earlier member survives or shifts the order.
    j = nlohmann::ordered_json::object();
    j["isActive"] = status.is_active;
    j["lastScanTime"] = status.last_scan_time.to_rfc3339();
    j["scanIntervalMs"] = status.scan_interval_ms;
}

void to_json(nlohmann::ordered_json& j, const NicAddress& address) {
    j = nlohmann::ordered_json::object();
    j["ip"] = address.ip.to_string();
    j["subnetMask"] = address.subnet_mask.to_string();
}

void to_json(nlohmann::ordered_json& j, const NicInfo& nic) {
    j = nlohmann::ordered_json::object();
    j["mac"] = nic.mac;
    j["name"] = nic.name;
    // Each element goes through the NicAddress overload above.
    j["addresses"] = nic.addresses;
    // Made an array first, so an adapter without gateways gives [] and not null. Adding another
    // member to j may invalidate this reference, because ordered_json stores members in a vector.
    auto& gateways = j["gateways"] = nlohmann::ordered_json::array();
    for (const auto& gateway : nic.gateways) gateways.push_back(gateway.to_string());
}

void to_json(nlohmann::ordered_json& j, const AppNotification& notification) {
    j = nlohmann::ordered_json::object();
    j["creationTime"] = notification.creation_time.to_rfc3339();
    j["message"] = notification.message;
}

void to_json(nlohmann::ordered_json& j, const ProtocolState& state) {
    j = nlohmann::ordered_json::object();
    j["available"] = state.available;
    j["details"] = state.details;
}

}  // namespace kestrino::service::discovery
