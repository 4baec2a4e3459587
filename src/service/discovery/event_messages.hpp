#pragma once

// The service's records of a received reply, read strictly from its event text: every field not
// marked optional is required, a key given twice is refused, unknown keys are skipped, and each
// value must have its field's JSON type and range.

#include "service/device/device.hpp"
#include "util/error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrino::service::discovery {

using device::Ipv4;
using device::NetworkMethod;

// A device's answer to a configure or localize request; read and written by name.
enum class OperationResult : std::int8_t {
    Unknown = -1,
    Accepted = 0,
    Error = 1,
    Busy = 2,
    NotSupported = 3,
    InvalidNetworkConfig = 4,
    InvalidUserName = 5,
    NotAuthorized = 6,
    InvalidRights = 7,
    ReservedIp = 8,
};

// "UNKNOWN" … "RESERVED_IP".
std::string_view operation_result_name(OperationResult result) noexcept;
std::optional<OperationResult> operation_result_from_name(std::string_view name) noexcept;

struct AiGatewayStatus {
    bool active{false};
    std::optional<Ipv4> connected_to{};  // none for null or the empty text

    friend bool operator==(const AiGatewayStatus&, const AiGatewayStatus&) = default;
};

struct Network {
    Ipv4 gateway{};
    Ipv4 ip{};
    Ipv4 mask{};
    NetworkMethod method{NetworkMethod::Unknown};
    std::string nic_name{};

    friend bool operator==(const Network&, const Network&) = default;
};

struct DeviceStatus {
    std::vector<std::string> info{};
    std::string state{};
    std::uint32_t value{0};

    friend bool operator==(const DeviceStatus&, const DeviceStatus&) = default;
};

struct DeviceDetails {
    std::optional<AiGatewayStatus> ai_gateway_status{};
    std::string article_number{};
    bool authentication{false};
    std::uint32_t capabilities{0};
    DeviceStatus device_status{};
    std::string device_type{};
    std::string device_url{};
    std::string firmware_version{};
    std::string hardware_version{};
    std::string host_id{};
    std::string mac{};
    std::string manufacture_date{};
    std::string manufacturer{};
    Network network{};
    std::string serial_number{};
    std::string user_defined_name{};

    friend bool operator==(const DeviceDetails&, const DeviceDetails&) = default;
};

struct Results {
    DeviceDetails device_details{};

    friend bool operator==(const Results&, const Results&) = default;
};

struct DiscoveryResponse {
    std::string action{};
    std::string id{};
    Results results{};
    Ipv4 ip_of_associated_nic{};
    // The length of the datagram that carried the reply, where the text names it ("datagramSize").
    std::optional<std::uint32_t> datagram_size{};

    friend bool operator==(const DiscoveryResponse&, const DiscoveryResponse&) = default;
};

struct ConfigurationResult {
    std::optional<OperationResult> configuration{};
    std::optional<OperationResult> localize{};

    friend bool operator==(const ConfigurationResult&, const ConfigurationResult&) = default;
};

struct DeviceResponse {
    std::string action{};
    std::string article_number{};
    std::string serial_number{};
    std::string id{};
    ConfigurationResult results{};
    Ipv4 ip_of_associated_nic{};

    friend bool operator==(const DeviceResponse&, const DeviceResponse&) = default;
};

// The whole text as one reply; the error says why not.
util::Result<DiscoveryResponse> parse_discovery_response(std::string_view text);
// The same reading into `reply`, whose texts keep their buffers from one reply to the next; false
// where parse_discovery_response fails (`reply` is then left in no particular state). Texts as the
// library writes them are read in one pass without a tree.
bool read_discovery_response(std::string_view text, DiscoveryResponse& reply);
util::Result<DeviceResponse> parse_device_response(std::string_view text);

}  // namespace kestrino::service::discovery
