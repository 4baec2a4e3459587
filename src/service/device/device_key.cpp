/*
 * Turns borrowed key views into owned text: a key copy that can outlive the device it views, and
 * the joined id that records are sorted by.
 */
#include "service/device/device_key.hpp"

namespace kestrino::service::device {

OwnedDeviceKey owned_device_key_from(DeviceKey key) {
    return {std::string{key.article_number}, std::string{key.serial_number}};
}

std::string device_id_from_key(std::string_view article_number, std::string_view serial_number) {
    std::string id;
    id.reserve(article_number.size() + 1 + serial_number.size());
    id.append(article_number).append("_").append(serial_number);
    return id;
}

}  // namespace kestrino::service::device
