#pragma once

#include <compare>
#include <set>
#include <string>
#include <string_view>

namespace kestrino::service::device {

// The borrowed form of a device key: views of texts owned by someone else (as a rule a Device).
struct DeviceKey {
    std::string_view article_number;
    std::string_view serial_number;

    // Article number first, then serial number; byte-wise as unsigned bytes, shorter prefix first.
    friend std::strong_ordering operator<=>(const DeviceKey&, const DeviceKey&) = default;
    friend bool operator==(const DeviceKey&, const DeviceKey&) = default;
};

// The owned form of a device key, as stored in the settings and reported by the cloud.
struct OwnedDeviceKey {
    std::string article_number;
    std::string serial_number;

    DeviceKey view() const noexcept { return {article_number, serial_number}; }
    operator DeviceKey() const noexcept { return view(); }  // NOLINT: keys compare across both forms

    friend std::strong_ordering operator<=>(const OwnedDeviceKey& a, const OwnedDeviceKey& b) {
        return a.view() <=> b.view();
    }
    friend bool operator==(const OwnedDeviceKey& a, const OwnedDeviceKey& b) { return a.view() == b.view(); }
    friend std::strong_ordering operator<=>(const OwnedDeviceKey& a, const DeviceKey& b) { return a.view() <=> b; }
    friend bool operator==(const OwnedDeviceKey& a, const DeviceKey& b) { return a.view() == b; }
};

// Lets ordered sets of OwnedDeviceKey be searched with a DeviceKey without copying.
struct DeviceKeyLess {
    using is_transparent = void;
    bool operator()(DeviceKey a, DeviceKey b) const noexcept { return a < b; }
};

// Favourites, remembered connected devices and cloud registrations are kept as such sets.
using DeviceKeySet = std::set<OwnedDeviceKey, DeviceKeyLess>;

OwnedDeviceKey owned_device_key_from(DeviceKey key);

// The device id: article number, "_", serial number, nothing added or trimmed.
std::string device_id_from_key(std::string_view article_number, std::string_view serial_number);

// JSON form of either key: {"articleNumber": ..., "serialNumber": ...} in this order.
template <class Json>
void to_json(Json& j, DeviceKey key) {
    j = Json::object();
    j["articleNumber"] = std::string{key.article_number};
    j["serialNumber"] = std::string{key.serial_number};
}

template <class Json>
void to_json(Json& j, const OwnedDeviceKey& key) {
    to_json(j, key.view());
}

// Reads the JSON form; throws the JSON library's exception on a missing member or a wrong type.
template <class Json>
void from_json(const Json& j, OwnedDeviceKey& key) {
    key.article_number = j.at("articleNumber").template get<std::string>();
    key.serial_number = j.at("serialNumber").template get<std::string>();
}

}  // namespace kestrino::service::device
