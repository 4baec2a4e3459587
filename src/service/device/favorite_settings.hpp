#pragma once

#include "service/device/device.hpp"

namespace kestrino::service::device {

// Where the favourites are kept. The device registry asks it while it stores or changes a record;
// the settings service implements it, so that the registry needs nothing of the settings.
class FavoriteSettings {
public:
    virtual ~FavoriteSettings() = default;

    // Sets the device's favourite mark: whether its key is among the favourites.
    virtual void config_favorites(Device& device) const = 0;
    // Adds the device's key to the favourites or removes it.
    virtual void config_set_favorite(const Device& device, bool favorite) = 0;
};

}  // namespace kestrino::service::device
