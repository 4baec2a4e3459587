#pragma once

#include "service/device/device.hpp"

#include <string>

namespace kestrino::service::device {

// Appends the compact JSON text of device_to_json to `out`: the status messages write a fleet's
// records with it every second.
void append_device_json(std::string& out, const Device& device);

}  // namespace kestrino::service::device
