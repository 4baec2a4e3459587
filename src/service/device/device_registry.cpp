/*
 * Wraps the device_store functions in one mutex, so that each change and the marks derived from it
 * become visible together. Calls lock once, either here or inside update, and then work on the
 * shared store; readers get copies, so no reference into the record list leaves the lock.
 * Favourites are the one mark that also involves the settings service, which is called while the
 * mutex is held.
 */
#include "service/device/device_registry.hpp"

#include <chrono>
#include <stdexcept>
#include <utility>

namespace kestrino::service::device {

// A null settings pointer is refused here, so the later calls use config_ without a check.
DeviceRegistry::DeviceRegistry(std::shared_ptr<FavoriteSettings> config) : config_{std::move(config)} {
    if (!config_) throw std::invalid_argument{"DeviceRegistry needs the settings service"};
}

void DeviceRegistry::upsert(Device device) {
    std::lock_guard lock{mutex_};
    // Must come before the store call: device_store_upsert computes the registration and local-hub
    // marks but leaves the favourite mark as it finds it, and the record is moved away there.
    config_->config_favorites(device);  // takes the settings' mutex inside ours
    device_store_upsert(store_, std::move(device));
}

bool DeviceRegistry::set_activity(std::string_view id, std::optional<util::LocalDateTime> last_image_received,
                                  std::optional<util::LocalDateTime> last_data_exchanged) {
    // No lock is taken here because update takes it; std::mutex is not recursive, so locking twice
    // would be an error.
    return update(id, [&](Device& d) {
        // Leaves only the step, so the result is still true for a known device without a cloud
        // part. When there is one, an empty argument clears the stored time.
        if (!d.ai_features) return;
        d.ai_features->last_image_received_by_kestrino = std::move(last_image_received);
        d.ai_features->last_data_exchanged_with_tesselo = std::move(last_data_exchanged);
    });
}

bool DeviceRegistry::set_accessible(std::string_view id, bool accessible) {
    return update(id, [accessible](Device& d) { d.is_accessible = accessible; });
}

bool DeviceRegistry::mark_accessible(std::string_view id) {
    return set_accessible(id, true);
}

void DeviceRegistry::set_tesselo_status(DeviceKey key, DeviceTesseloStatus status) {
    std::lock_guard lock{mutex_};
    device_store_set_tesselo_status(store_, key, std::move(status));
}

bool DeviceRegistry::set_favorite(std::string_view id, bool favorite) {
    std::lock_guard lock{mutex_};
    const auto slot = device_store_find(store_.devices, id);
    if (!slot.found) return false;
    // The reference stays valid only while the mutex is held, since an insert or erase may move
    // the records.
    auto& device = store_.devices[slot.index];
    device.is_favorite = favorite;
    config_->config_set_favorite(device, favorite);  // takes the settings' mutex inside ours
    return true;
}

std::optional<Device> DeviceRegistry::get(std::string_view id) const {
    std::lock_guard lock{mutex_};
    return device_store_get(store_, id);
}

std::optional<Device> DeviceRegistry::remove(std::string_view id) {
    std::lock_guard lock{mutex_};
    return device_store_remove(store_, id);
}

std::vector<Device> DeviceRegistry::list() const {
    std::lock_guard lock{mutex_};
    std::vector<Device> copies;
    copies.reserve(store_.devices.size());
    for (const auto& device : store_.devices) copies.push_back(device_clone(device));
    return copies;
}

std::vector<OwnedDeviceKey> DeviceRegistry::registered_keys() const {
    std::lock_guard lock{mutex_};
    return store_.registered_keys;
}

std::vector<Device> DeviceRegistry::stale_devices() const {
    std::lock_guard lock{mutex_};
    // The cast gives the time point a nanosecond tick whatever the system clock's own tick is on
    // the platform.
    return device_store_stale_devices(store_, [] {
        return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    });
}

void DeviceRegistry::set_host_addresses(std::vector<Ipv4> addresses) {
    std::lock_guard lock{mutex_};
    device_store_set_host_addresses(store_, std::move(addresses));
}

void DeviceRegistry::set_registered(std::vector<OwnedDeviceKey> keys) {
    std::lock_guard lock{mutex_};
    device_store_set_registered(store_, std::move(keys));
}

void DeviceRegistry::clear_registrations() {
    std::lock_guard lock{mutex_};
    device_store_clear_registrations(store_);
}

void ping_device_blocking(std::string id, std::shared_ptr<DeviceRegistry> registry, Ipv4 ip,
                          const std::function<bool(const std::string& dotted_ip)>& ping) {
    // The ping runs before any lock is taken, so a slow answer does not hold up other registry
    // calls; set_accessible then looks the id up afresh.
    const bool answered = ping(ip.to_string());
    registry->set_accessible(id, answered);
}

}  // namespace kestrino::service::device
