#pragma once

#include "service/device/device.hpp"

#include <string>

namespace kestrino::service::discovery {

// The body of a configure request: new network settings and name of a device, with the login
// that the device asks for.
struct DeviceConfigureOptions {
    std::string name{};
    device::NetworkMethod network_method{device::NetworkMethod::Unknown};
    device::Ipv4 ip{};
    device::Ipv4 default_gateway{};
    device::Ipv4 subnet_mask{};
    std::string username{};
    std::string password{};
};

// The body of a localize request: the login that the device asks for.
struct DeviceLocalizeOptions {
    std::string username{};
    std::string password{};
};

// Debug forms for log lines. The password's place holds a fixed mask, the same for every password,
// so that neither its text nor its length reaches a log.
std::string debug_form(const DeviceConfigureOptions& options);
std::string debug_form(const DeviceLocalizeOptions& options);

}  // namespace kestrino::service::discovery
