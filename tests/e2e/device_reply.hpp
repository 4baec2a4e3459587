#pragma once

#include <string>

namespace kestrino::e2e {

// The fields of a device's discovery reply that tests and benchmarks vary; the others are those
// of a plain camera.
struct DeviceReply {
    std::string request_id{};
    std::string mac{};
    std::string ip{};
    std::string gateway = "0.0.0.0";
    std::string method = "PERSISTENT_IP";
    std::string nic_name{};
    std::string serial_number{};
    std::string name{};
};

// The reply's text as a device sends it.
std::string device_reply_text(const DeviceReply& reply);

}  // namespace kestrino::e2e
