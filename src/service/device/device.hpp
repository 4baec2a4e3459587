#pragma once

#include "service/device/device_key.hpp"
#include "util/local_datetime.hpp"

#include <boost/asio/ip/address_v4.hpp>
#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrino::service::device {

using Ipv4 = boost::asio::ip::address_v4;

// How a device obtains its IPv4 address. The values are those of the discovery protocol, which
// hands them on unchanged, so a stored value may lie outside the three named ones.
enum class NetworkMethod : std::int8_t {
    Unknown = -1,
    PersistentIp = 0,
    Dhcp = 1,
};

// The methods' wire names, each at its value plus one: the one list that the device record, the
// discovery event texts and the API's body decoder read.
inline constexpr std::array<std::string_view, 3> kNetworkMethodNames{"UNKNOWN", "PERSISTENT_IP", "DHCP"};

// "PERSISTENT_IP", "DHCP", and "UNKNOWN" for every other stored value.
constexpr std::string_view network_method_json_name(NetworkMethod method) noexcept {
    switch (method) {
    case NetworkMethod::PersistentIp:
    case NetworkMethod::Dhcp: return kNetworkMethodNames[static_cast<std::size_t>(static_cast<int>(method) + 1)];
    default: return kNetworkMethodNames[0];
    }
}

// The method of a wire name; nothing for any other text.
constexpr std::optional<NetworkMethod> network_method_from_name(std::string_view name) noexcept {
    for (std::size_t i = 0; i < kNetworkMethodNames.size(); ++i)
        if (kNetworkMethodNames[i] == name) return static_cast<NetworkMethod>(static_cast<int>(i) - 1);
    return std::nullopt;
}

// The device's registration with the cloud service.
struct DeviceTesseloStatus {
    bool is_registered{false};
    std::string error{};  // the last failed (de)registration; empty when there is none

    friend bool operator==(const DeviceTesseloStatus&, const DeviceTesseloStatus&) = default;
};

// The cloud part of a device that can run AI processing.
struct AiFeatures {
    std::optional<Ipv4> kestrino_ip{};           // the hub the device reports it is connected to
    bool is_connected_to_local_kestrino{false};  // kestrino_ip is one of this host's addresses
    DeviceTesseloStatus tesselo_status{};
    std::optional<util::LocalDateTime> last_image_received_by_kestrino{};
    std::optional<util::LocalDateTime> last_data_exchanged_with_tesselo{};

    // Date-times compare as instants, so an equal instant at another offset is equal.
    friend bool operator==(const AiFeatures&, const AiFeatures&) = default;
};

// One device as the hub knows it. The member order is the order of the debug form; the JSON form
// follows it too, without should_process.
struct Device {
    std::string id{};  // article number, "_", serial number; unique in the registry, its sort key
    std::string name{};
    std::string hw_version{};
    std::string fw_version{};
    std::string article_number{};
    std::string serial_number{};
    std::string manufacture_date{};  // as the device reports it; never parsed
    std::string manufacturer{};
    std::string dev_type{};
    std::string url{};
    NetworkMethod network_method{NetworkMethod::Unknown};
    std::string device_state{};
    std::vector<std::string> status_string_details{};
    bool supports_dhcp{false};
    bool supports_persistent_ip{false};
    bool supports_localize{false};
    std::string mac{};
    Ipv4 ip{};
    Ipv4 subnet_mask{};
    Ipv4 default_gateway{};
    bool should_process{false};  // a network change waits for its effect; internal, never written as JSON
    bool is_processing{false};
    bool is_rebooting{false};
    bool is_missing{false};
    bool is_favorite{false};
    bool is_accessible{false};
    bool is_authentication{false};
    Ipv4 ip_of_associated_nic{};
    util::LocalDateTime last_seen{};
    util::LocalDateTime processing_started_time{};
    bool supports_ai{false};
    std::optional<AiFeatures> ai_features{};

    friend bool operator==(const Device&, const Device&) = default;
};

// The device's key, viewing its article and serial number; lives no longer than the device.
inline DeviceKey device_key(const Device& device) noexcept {
    return {device.article_number, device.serial_number};
}

// A deep copy of all fields.
Device device_clone(const Device& device);

// The compact JSON text of the device. Bytes that are not valid UTF-8 (device-supplied texts) are
// written as U+FFFD rather than making the whole text fail.
std::string device_to_json(const Device& device);

// JSON values, for embedding the records in larger documents (member order matters, hence
// ordered_json). Dump them with nlohmann::json::error_handler_t::replace, as device_to_json does.
void to_json(nlohmann::ordered_json& j, const Device& device);
void to_json(nlohmann::ordered_json& j, const AiFeatures& features);
void to_json(nlohmann::ordered_json& j, const DeviceTesseloStatus& status);
void to_json(nlohmann::ordered_json& j, NetworkMethod method);

// Debug forms for log lines: `Device { id: "…", … }`, every field in declaration order.
std::string debug_form(const Device& device);
std::string debug_form(const AiFeatures& features);
std::string debug_form(const DeviceTesseloStatus& status);
// The variant name: "PersistentIp", "Dhcp", and "Unknown" for every other stored value.
std::string_view debug_form(NetworkMethod method) noexcept;

}  // namespace kestrino::service::device
