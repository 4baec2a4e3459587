/*
 * Keeps the device list sorted by id and the marks derived from the host addresses and registered
 * keys in step with it. Records gain their marks when they are stored, and replacing either list
 * recomputes the affected mark on all records. Lookups by id, host address and registered key are
 * binary searches, so the three vectors must stay sorted. The functions take no lock and share
 * state only through the store passed in.
 */
#include "service/device/device_store.hpp"

#include <algorithm>
#include <chrono>

namespace kestrino::service::device {

DeviceSlot device_store_find(std::span<const Device> devices, std::string_view id) {
    // std::string_view compares bytes as unsigned and puts a prefix before its extensions.
    const auto at = std::lower_bound(devices.begin(), devices.end(), id,
                                     [](const Device& d, std::string_view wanted) { return d.id < wanted; });
    const auto index = static_cast<std::size_t>(at - devices.begin());
    // The end check must come first, as the end iterator may not be read. With ids "a" and "c",
    // "b" gives not found at index 1, and "d" not found at index 2.
    return {at != devices.end() && at->id == id, index};
}

void device_apply_local_kestrino(Device& device, std::span<const Ipv4> host_addresses) {
    if (!device.ai_features) return;
    auto& features = *device.ai_features;
    // A device that reports no hub address gets false; the search relies on the addresses being
    // sorted.
    features.is_connected_to_local_kestrino =
        features.kestrino_ip && std::binary_search(host_addresses.begin(), host_addresses.end(), *features.kestrino_ip);
}

void device_apply_registration(Device& device, std::span<const OwnedDeviceKey> registered_keys) {
    if (!device.ai_features) return;
    const auto key = device_key(device);
    const bool found = std::binary_search(registered_keys.begin(), registered_keys.end(), key, DeviceKeyLess{});
    auto& status = device.ai_features->tesselo_status;
    status.is_registered = found;
    // A device that is not registered keeps its error text, so a new key list does not wipe the
    // last failure.
    if (found) status.error.clear();
}

void device_apply_favorite(Device& device, const DeviceKeySet& favorites) {
    device.is_favorite = favorites.contains(device_key(device));
}

void device_store_upsert(DeviceStore& store, Device device) {
    device_apply_registration(device, store.registered_keys);
    device_apply_local_kestrino(device, store.host_addresses);
    // The lookup reads device.id, so it has to precede the moves below. Replacing keeps the order
    // because the ids are equal; an insertion index equal to the size appends.
    const auto slot = device_store_find(store.devices, device.id);
    if (slot.found) {
        store.devices[slot.index] = std::move(device);
    } else {
        store.devices.insert(store.devices.begin() + static_cast<std::ptrdiff_t>(slot.index), std::move(device));
    }
}

namespace detail {
void finish_update(Device& device, const std::optional<AiFeatures>& before, std::span<const Ipv4> host_addresses) {
    // Compares the whole cloud part, so a step that sets the local-hub mark itself also counts as
    // a change and has its value overwritten by the computed one. Registration is not recomputed,
    // which lets a step's tesselo_status stand.
    if (device.ai_features != before) device_apply_local_kestrino(device, host_addresses);
}
}  // namespace detail

void device_store_set_tesselo_status(DeviceStore& store, DeviceKey key, DeviceTesseloStatus status) {
    // The only lookup by key: ids can collide ("1_2"+"3" and "1"+"2_3"), keys cannot.
    const auto at = std::find_if(store.devices.begin(), store.devices.end(),
                                 [&](const Device& d) { return device_key(d) == key; });
    // Changes the record only and leaves registered_keys alone; the next upsert or key list
    // derives is_registered from those keys again.
    if (at != store.devices.end() && at->ai_features) at->ai_features->tesselo_status = std::move(status);
}

std::optional<Device> device_store_get(const DeviceStore& store, std::string_view id) {
    const auto slot = device_store_find(store.devices, id);
    if (!slot.found) return std::nullopt;
    return device_clone(store.devices[slot.index]);
}

std::optional<Device> device_store_remove(DeviceStore& store, std::string_view id) {
    const auto slot = device_store_find(store.devices, id);
    if (!slot.found) return std::nullopt;
    const auto at = store.devices.begin() + static_cast<std::ptrdiff_t>(slot.index);
    // Taken out before the erase, which shifts the later records down over this slot and so keeps
    // them sorted.
    Device removed = std::move(*at);
    store.devices.erase(at);
    return removed;
}

std::vector<Device> device_store_stale_devices(const DeviceStore& store,
                                               const std::function<util::LocalDateTime::TimePoint()>& now) {
    std::vector<Device> stale;
    for (const auto& device : store.devices) {
        // Whole seconds, cut toward zero: 3.9 s is 3 and not stale, 4.0 s is.
        const auto silent = std::chrono::duration_cast<std::chrono::seconds>(now() - device.last_seen.instant());
        // A last_seen ahead of the clock gives a zero or negative span, which is not stale.
        if (silent > std::chrono::seconds{3}) stale.push_back(device_clone(device));
    }
    return stale;
}

void device_store_set_host_addresses(DeviceStore& store, std::vector<Ipv4> addresses) {
    // Sorting must precede the recomputation below, whose binary search depends on it.
    std::sort(addresses.begin(), addresses.end());
    store.host_addresses = std::move(addresses);
    for (auto& device : store.devices) device_apply_local_kestrino(device, store.host_addresses);
}

void device_store_set_registered(DeviceStore& store, std::vector<OwnedDeviceKey> keys) {
    // Owned keys compare through their views, the same order as DeviceKeyLess, so
    // device_apply_registration can search the result.
    std::stable_sort(keys.begin(), keys.end());
    store.registered_keys = std::move(keys);
    for (auto& device : store.devices) device_apply_registration(device, store.registered_keys);
}

void device_store_clear_registrations(DeviceStore& store) {
    store.registered_keys.clear();
    for (auto& device : store.devices) {
        if (!device.ai_features) continue;
        // Written out rather than left to device_apply_registration, which with an empty key list
        // would reset the flag but keep the error text.
        device.ai_features->tesselo_status.is_registered = false;
        device.ai_features->tesselo_status.error.clear();
    }
}

}  // namespace kestrino::service::device
