/*
 * Builds the log texts of the two request bodies field by field through util::DebugStruct, quoting
 * the free texts and putting a fixed mask where the password would stand.
 */
#include "service/discovery/device_request_options.hpp"

#include "util/debug_form.hpp"

namespace kestrino::service::discovery {

namespace {
// Both forms share this mask and neither reads options.password, so an empty password looks the
// same as a long one.
constexpr std::string_view kPasswordMask = "<hidden>";
}  // namespace

std::string debug_form(const DeviceConfigureOptions& options) {
    return util::DebugStruct{"DeviceConfigureOptions"}
        .field("name", util::debug_quoted(options.name))
        .field("network_method", device::debug_form(options.network_method))
        .field("ip", options.ip.to_string())
        .field("default_gateway", options.default_gateway.to_string())
        .field("subnet_mask", options.subnet_mask.to_string())
        .field("username", util::debug_quoted(options.username))
        .field("password", kPasswordMask)
        .finish();
}

std::string debug_form(const DeviceLocalizeOptions& options) {
    return util::DebugStruct{"DeviceLocalizeOptions"}
        .field("username", util::debug_quoted(options.username))
        .field("password", kPasswordMask)
        .finish();
}

}  // namespace kestrino::service::discovery
