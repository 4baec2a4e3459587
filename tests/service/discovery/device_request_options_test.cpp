/*
 * Pins the debug form of the configure and localize options, in which a fixed mark replaces the
 * password so that the text tells nothing about it.
 */
#include "service/discovery/device_request_options.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kestrino::service::discovery {
namespace {

TEST(DeviceRequestOptions, ConfigureDebugFormListsFieldsButMasksThePassword) {
    const DeviceConfigureOptions options{.name = "Cam 1",
                                         .network_method = device::NetworkMethod::PersistentIp,
                                         .ip = device::Ipv4{{192, 168, 0, 10}},
                                         .default_gateway = device::Ipv4{{192, 168, 0, 1}},
                                         .subnet_mask = device::Ipv4{{255, 255, 255, 0}},
                                         .username = "admin",
                                         .password = "s3cret"};
    // The mark stands without quotes, unlike the texts around it, so it cannot be mistaken for a
    // quoted password with the same letters.
    EXPECT_EQ(debug_form(options),
              R"(DeviceConfigureOptions { name: "Cam 1", network_method: PersistentIp, ip: 192.168.0.10, )"
              R"(default_gateway: 192.168.0.1, subnet_mask: 255.255.255.0, username: "admin", password: <hidden> })");
}

TEST(DeviceRequestOptions, TheMaskDependsNeitherOnThePasswordNorItsLength) {
    // The empty password must not show up as missing, the long one must not lengthen the mark, and
    // the last one contains the mark itself plus characters that would need escaping.
    const std::string passwords[] = {"", "s", "s3cret", std::string(200, 's'), "<hidden>\"\n"};
    const auto expected_configure = debug_form(DeviceConfigureOptions{.username = "u", .password = "x"});
    const auto expected_localize = debug_form(DeviceLocalizeOptions{.username = "u", .password = "x"});
    // Comparing forms only with each other would miss a fault common to all, so one is fixed
    // literally.
    EXPECT_EQ(expected_localize, R"(DeviceLocalizeOptions { username: "u", password: <hidden> })");
    for (const auto& password : passwords) {
        EXPECT_EQ(debug_form(DeviceConfigureOptions{.username = "u", .password = password}), expected_configure);
        EXPECT_EQ(debug_form(DeviceLocalizeOptions{.username = "u", .password = password}), expected_localize);
    }
}

}  // namespace
}  // namespace kestrino::service::discovery
