#pragma once

#include "service/device/device.hpp"
#include "service/device/device_key.hpp"
#include "util/local_datetime.hpp"

#include <concepts>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace kestrino::service::device {

// All mutable state of the device registry. The functions below keep its invariants; none takes a
// lock, so the registry calls them under its own.
struct DeviceStore {
    std::vector<Device> devices;                  // sorted by id (bytewise); ids unique
    std::vector<Ipv4> host_addresses;             // the host's adapter addresses, in octet order
    std::vector<OwnedDeviceKey> registered_keys;  // the cloud account's devices, in key order
};

// Where an id is, or where it would go.
struct DeviceSlot {
    bool found{false};
    std::size_t index{0};  // the record's index when found, else the insertion point

    friend bool operator==(const DeviceSlot&, const DeviceSlot&) = default;
};

DeviceSlot device_store_find(std::span<const Device> devices, std::string_view id);

// The derived marks of one record.
// is_connected_to_local_kestrino := the device's hub address is one of the host's (cloud part only).
void device_apply_local_kestrino(Device& device, std::span<const Ipv4> host_addresses);
// is_registered := the device's key is registered; a registered device's error is cleared (cloud part only).
void device_apply_registration(Device& device, std::span<const OwnedDeviceKey> registered_keys);
// is_favorite := the device's key is among the favourites.
void device_apply_favorite(Device& device, const DeviceKeySet& favorites);

// Stores a record whose favourite mark is already set: its registration and local-hub marks are
// computed from the store, then it replaces the record of the same id whole or is inserted in order.
void device_store_upsert(DeviceStore& store, Device device);

// Runs `step` on the record with that id; when the step changed the cloud part, the local-hub mark
// is recomputed. A step must not change the id, article number or serial number. False when no
// record has the id.
template <std::invocable<Device&> Step>
bool device_store_update(DeviceStore& store, std::string_view id, Step&& step);

// Replaces the cloud registration state of the first record with that key, if it has a cloud part.
void device_store_set_tesselo_status(DeviceStore& store, DeviceKey key, DeviceTesseloStatus status);

std::optional<Device> device_store_get(const DeviceStore& store, std::string_view id);
std::optional<Device> device_store_remove(DeviceStore& store, std::string_view id);

// Copies, in id order, of the records last seen more than 3 whole seconds before `now()`, which is
// read once for each record.
std::vector<Device> device_store_stale_devices(const DeviceStore& store,
                                               const std::function<util::LocalDateTime::TimePoint()>& now);

// Replaces the host addresses (sorted, duplicates kept) and recomputes every local-hub mark.
void device_store_set_host_addresses(DeviceStore& store, std::vector<Ipv4> addresses);
// Replaces the registered keys (stably sorted, duplicates kept) and recomputes every registration.
void device_store_set_registered(DeviceStore& store, std::vector<OwnedDeviceKey> keys);
// Forgets the registered keys; every cloud part becomes unregistered without an error text.
void device_store_clear_registrations(DeviceStore& store);

namespace detail {
void finish_update(Device& device, const std::optional<AiFeatures>& before, std::span<const Ipv4> host_addresses);
}  // namespace detail

template <std::invocable<Device&> Step>
bool device_store_update(DeviceStore& store, std::string_view id, Step&& step) {
    const auto slot = device_store_find(store.devices, id);
    if (!slot.found) return false;
    auto& device = store.devices[slot.index];
    const auto before = device.ai_features;
    std::invoke(std::forward<Step>(step), device);
    detail::finish_update(device, before, store.host_addresses);
    return true;
}

}  // namespace kestrino::service::device
