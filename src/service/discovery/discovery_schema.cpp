/*
 * Builds the API document's schemas for the discovery status and for the bodies of the two device
 * requests. Each function stands alone and returns a new object made by chaining property calls.
 * The schemas only describe the JSON, so a property name must be kept in step with the code that
 * reads or writes it.
 */
#include "service/discovery/discovery_schema.hpp"

namespace kestrino::service::discovery {

using schema::Required;
using schema::Schema;

namespace {
// Date and time down to the second with no zone, shared by the scan time and the notification
// time.
constexpr const char* kDateTimeExample = "2022-01-20T13:44:12";
}  // namespace

Schema auto_scanner_status_schema() {
    return Schema::object()
        .property("isActive", Schema::boolean().example(true), Required::yes)
        .property("lastScanTime", Schema::string().example(kDateTimeExample), Required::yes)
        .property("scanIntervalMs", Schema::integer().format("int64").minimum(0).example(1000), Required::yes);
}

Schema protocol_state_schema() {
    return Schema::object()
        .property("available", Schema::boolean().example(true), Required::yes)
        .property("details", Schema::string().example("169.254.79.72:33002"), Required::yes);
}

Schema app_notification_schema() {
    return Schema::object()
        .property("creationTime", Schema::string().example(kDateTimeExample), Required::yes)
        .property("message", Schema::string().example("Localizing success"), Required::yes);
}

// The addresses refer to NicAddress by name, so the document must hold nic_address_schema under
// exactly that name.
Schema nic_info_schema() {
    return Schema::object()
        .property("mac", Schema::string().example("00:11:22:33:44:55:66"), Required::yes)
        .property("name", Schema::string().example("lan1"), Required::yes)
        .property("addresses", Schema::array(Schema::ref("NicAddress")), Required::yes)
        .property("gateways", Schema::array(Schema::string()).example(nlohmann::ordered_json::array()), Required::yes);
}

Schema nic_address_schema() {
    return Schema::object()
        .property("ip", Schema::string().example("192.168.100.1"), Required::yes)
        .property("subnetMask", Schema::string().example("255.255.0.0"), Required::yes);
}

// networkMethod and the addresses are plain strings without a format or a list of values, so the
// schema alone does not tell a client which texts are accepted.
Schema device_configure_options_schema() {
    return Schema::object()
        .property("name", Schema::string().example("Line 3 camera"), Required::yes)
        .property("networkMethod", Schema::string().example("PERSISTENT_IP"), Required::yes)
        .property("ip", Schema::string().example("92.68.0.1"), Required::yes)
        .property("defaultGateway", Schema::string().example("1.1.1.1"), Required::yes)
        .property("subnetMask", Schema::string().example("255.255.255.255"), Required::yes)
        .property("username", Schema::string().example(""), Required::yes)
        .property("password", Schema::string().example(""), Required::yes);
}

Schema device_localize_options_schema() {
    return Schema::object()
        .property("username", Schema::string(), Required::yes)
        .property("password", Schema::string(), Required::yes);
}

}  // namespace kestrino::service::discovery
