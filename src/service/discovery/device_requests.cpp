// The configure and localize requests of the web API, while the device request exchange is not
// part of this build: a known device gets the request's failure reply, an unknown one "Device not
// found", so that clients see the same replies as for a device that never answers.
#include "service/device/device_registry.hpp"
#include "service/discovery/discovery_service.hpp"

namespace kestrino::service::discovery {

asio::awaitable<util::Result<void>> DiscoveryService::configure_device(std::string id,
                                                                       DeviceConfigureOptions options) {
    (void)options;
    if (!registry_->get(id)) co_return util::Error{"Device not found", util::ErrorKind::not_found};
    co_return util::Error{"Invalid configure response", {std::string{kDeviceNotAvailableDetail}}};
}

asio::awaitable<util::Result<void>> DiscoveryService::localize_device(std::string id,
                                                                      DeviceLocalizeOptions options) {
    (void)options;
    if (!registry_->get(id)) co_return util::Error{"Device not found", util::ErrorKind::not_found};
    co_return util::Error{"Invalid localize response", {std::string{kDeviceNotAvailableDetail}}};
}

}  // namespace kestrino::service::discovery
