#pragma once

// Enumerations and records shared by the discovery library and the hub's discovery service. The
// enumerator names double as the names these values travel under on the wire.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace sdk::system {

// The kind of a protocol message.
enum class event_type : std::int32_t {
    UNKNOWN = -1,
    DISCOVERY_REQUEST = 0,
    DISCOVERY_RESPONSE = 1,
    CONFIGURATION_REQUEST = 2,
    CONFIGURATION_RESPONSE = 3,
    LOCALIZE_REQUEST = 4,
    LOCALIZE_RESPONSE = 5,
};

// A device's answer to a configuration or localize request.
enum class operation_result : std::int32_t {
    UNKNOWN = -1,
    ACCEPTED = 0,
    ERROR = 1,
    BUSY = 2,
    NOT_SUPPORTED = 3,
    INVALID_NETWORK_CONFIG = 4,
    INVALID_USER_NAME = 5,
    NOT_AUTHORIZED = 6,
    INVALID_RIGHTS = 7,
    RESERVED_IP = 8,
};

// How a device obtains its address.
enum class network_method_type : std::int8_t {
    UNKNOWN = -1,
    PERSISTENT_IP = 0,
    DHCP = 1,
};

// Single-bit flags of a device's capability mask. Only these four mean something to the hub;
// every other bit is carried and stored unchanged.
enum class capabilities : std::uint32_t {
    SUPPORTS_DHCP = 0x1,
    SUPPORTS_PERSISTENT_IP = 0x2,
    SUPPORTS_LOCALIZE = 0x8,
    SUPPORTS_AI_GATEWAY = 0x4000,
};

}  // namespace sdk::system

namespace sdk::messages {

// State of a device's AI gateway, as its discovery reply reports it.
struct ai_gateway_status {
    bool active = false;
    std::string connected_to;

    friend bool operator==(const ai_gateway_status&, const ai_gateway_status&) = default;
};

}  // namespace sdk::messages

namespace DeviceAdministrationFbbApi {

// The state a device reports. Kept in the prefixed, unscoped form the device family uses.
enum DeviceState : std::int8_t {
    DeviceState_UNKNOWN = -1,
    DeviceState_ACTIVE = 0,
    DeviceState_WARNING = 1,
    DeviceState_ERROR = 2,
    DeviceState_LOCALIZE = 3,
    DeviceState_MIN = DeviceState_UNKNOWN,
    DeviceState_MAX = DeviceState_LOCALIZE,
};

// Short names of the states, indexed by value plus one.
inline constexpr std::array<std::string_view, 5> EnumNamesDeviceState() {
    return {"UNKNOWN", "ACTIVE", "WARNING", "ERROR", "LOCALIZE"};
}

// The short name of a state, or an empty text for a value outside the enumeration.
inline constexpr std::string_view EnumNameDeviceState(DeviceState state) {
    if (state < DeviceState_MIN || state > DeviceState_MAX) return {};
    return EnumNamesDeviceState()[static_cast<std::size_t>(state - DeviceState_MIN)];
}

}  // namespace DeviceAdministrationFbbApi
