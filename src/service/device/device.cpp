#include "service/device/device.hpp"

#include "util/debug_form.hpp"

#include <nlohmann/json.hpp>

namespace kestrino::service::device {

namespace {

using util::debug_bool;
using util::debug_quoted;

std::string debug_date_time(const util::LocalDateTime& t) { return t.to_iso8601(); }

std::string debug_address(const Ipv4& address) { return address.to_string(); }

}  // namespace

std::string_view network_method_json_name(NetworkMethod method) noexcept {
    switch (method) {
    case NetworkMethod::PersistentIp: return "PERSISTENT_IP";
    case NetworkMethod::Dhcp: return "DHCP";
    default: return "UNKNOWN";
    }
}

Device device_clone(const Device& device) {
    return device;
}

void to_json(nlohmann::ordered_json& j, NetworkMethod method) {
    j = network_method_json_name(method);
}

void to_json(nlohmann::ordered_json& j, const DeviceTesseloStatus& status) {
    j = nlohmann::ordered_json::object();
    j["isRegistered"] = status.is_registered;
    j["error"] = status.error;
}

void to_json(nlohmann::ordered_json& j, const AiFeatures& features) {
    j = nlohmann::ordered_json::object();
    j["kestrinoIp"] = features.kestrino_ip ? nlohmann::ordered_json(features.kestrino_ip->to_string()) : nullptr;
    j["isConnectedToLocalKestrino"] = features.is_connected_to_local_kestrino;
    j["tesseloStatus"] = features.tesselo_status;
    if (features.last_image_received_by_kestrino)
        j["lastImageReceivedByKestrino"] = features.last_image_received_by_kestrino->to_rfc3339();
    if (features.last_data_exchanged_with_tesselo)
        j["lastDataExchangedWithTesselo"] = features.last_data_exchanged_with_tesselo->to_rfc3339();
}

void to_json(nlohmann::ordered_json& j, const Device& d) {
    j = nlohmann::ordered_json::object();
    j["id"] = d.id;
    j["name"] = d.name;
    j["hwVersion"] = d.hw_version;
    j["fwVersion"] = d.fw_version;
    j["articleNumber"] = d.article_number;
    j["serialNumber"] = d.serial_number;
    j["manufactureDate"] = d.manufacture_date;
    j["manufacturer"] = d.manufacturer;
    j["type"] = d.dev_type;
    j["url"] = d.url;
    j["networkMethod"] = d.network_method;
    j["deviceState"] = d.device_state;
    j["statusStringDetails"] = d.status_string_details;
    j["supportsDHCP"] = d.supports_dhcp;
    j["supportsPersistentIP"] = d.supports_persistent_ip;
    j["supportsLocalize"] = d.supports_localize;
    j["mac"] = d.mac;
    j["ip"] = d.ip.to_string();
    j["subnetMask"] = d.subnet_mask.to_string();
    j["defaultGateway"] = d.default_gateway.to_string();
    // should_process is internal and never leaves the hub.
    j["isProcessing"] = d.is_processing;
    j["isRebooting"] = d.is_rebooting;
    j["isMissing"] = d.is_missing;
    j["isFavorite"] = d.is_favorite;
    j["isAccessible"] = d.is_accessible;
    j["isAuthentication"] = d.is_authentication;
    j["ipOfAssociatedNic"] = d.ip_of_associated_nic.to_string();
    j["lastSeen"] = d.last_seen.to_rfc3339();
    j["processingStartedTime"] = d.processing_started_time.to_rfc3339();
    j["supportsAI"] = d.supports_ai;
    if (d.ai_features) j["aiFeatures"] = *d.ai_features;
}

std::string device_to_json(const Device& device) {
    const nlohmann::ordered_json j = device;
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string_view debug_form(NetworkMethod method) noexcept {
    switch (method) {
    case NetworkMethod::PersistentIp: return "PersistentIp";
    case NetworkMethod::Dhcp: return "Dhcp";
    default: return "Unknown";
    }
}

std::string debug_form(const DeviceTesseloStatus& status) {
    return util::DebugStruct{"DeviceTesseloStatus"}
        .field("is_registered", debug_bool(status.is_registered))
        .field("error", debug_quoted(status.error))
        .finish();
}

std::string debug_form(const AiFeatures& f) {
    return util::DebugStruct{"AiFeatures"}
        .field("kestrino_ip", util::debug_optional(f.kestrino_ip, debug_address))
        .field("is_connected_to_local_kestrino", debug_bool(f.is_connected_to_local_kestrino))
        .field("tesselo_status", debug_form(f.tesselo_status))
        .field("last_image_received_by_kestrino", util::debug_optional(f.last_image_received_by_kestrino, debug_date_time))
        .field("last_data_exchanged_with_tesselo",
               util::debug_optional(f.last_data_exchanged_with_tesselo, debug_date_time))
        .finish();
}

std::string debug_form(const Device& d) {
    return util::DebugStruct{"Device"}
        .field("id", debug_quoted(d.id))
        .field("name", debug_quoted(d.name))
        .field("hw_version", debug_quoted(d.hw_version))
        .field("fw_version", debug_quoted(d.fw_version))
        .field("article_number", debug_quoted(d.article_number))
        .field("serial_number", debug_quoted(d.serial_number))
        .field("manufacture_date", debug_quoted(d.manufacture_date))
        .field("manufacturer", debug_quoted(d.manufacturer))
        .field("dev_type", debug_quoted(d.dev_type))
        .field("url", debug_quoted(d.url))
        .field("network_method", debug_form(d.network_method))
        .field("device_state", debug_quoted(d.device_state))
        .field("status_string_details", util::debug_list(d.status_string_details))
        .field("supports_dhcp", debug_bool(d.supports_dhcp))
        .field("supports_persistent_ip", debug_bool(d.supports_persistent_ip))
        .field("supports_localize", debug_bool(d.supports_localize))
        .field("mac", debug_quoted(d.mac))
        .field("ip", debug_address(d.ip))
        .field("subnet_mask", debug_address(d.subnet_mask))
        .field("default_gateway", debug_address(d.default_gateway))
        .field("should_process", debug_bool(d.should_process))
        .field("is_processing", debug_bool(d.is_processing))
        .field("is_rebooting", debug_bool(d.is_rebooting))
        .field("is_missing", debug_bool(d.is_missing))
        .field("is_favorite", debug_bool(d.is_favorite))
        .field("is_accessible", debug_bool(d.is_accessible))
        .field("is_authentication", debug_bool(d.is_authentication))
        .field("ip_of_associated_nic", debug_address(d.ip_of_associated_nic))
        .field("last_seen", debug_date_time(d.last_seen))
        .field("processing_started_time", debug_date_time(d.processing_started_time))
        .field("supports_ai", debug_bool(d.supports_ai))
        .field("ai_features", util::debug_optional(d.ai_features, [](const AiFeatures& f) { return debug_form(f); }))
        .finish();
}

}  // namespace kestrino::service::device
