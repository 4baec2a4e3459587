#pragma once

#include <boost/asio/ip/address_v4.hpp>

#include <optional>
#include <string>

namespace kestrino::service::gateway {

// One device the gateway stays connected to, and the address its endpoints are connected to.
struct GatewayEntry {
    std::string id;                                       // the device id
    std::optional<boost::asio::ip::address_v4> endpoint;  // absent while not connected

    friend bool operator==(const GatewayEntry&, const GatewayEntry&) = default;
};

}  // namespace kestrino::service::gateway
