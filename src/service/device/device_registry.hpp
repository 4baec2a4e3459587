#pragma once

#include "service/device/device.hpp"
#include "service/device/device_key.hpp"
#include "service/device/device_store.hpp"
#include "service/device/favorite_settings.hpp"
#include "util/local_datetime.hpp"

#include <concepts>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace kestrino::service::device {

// The one place where the hub keeps what it knows of the devices: the records sorted by id, the
// host's own addresses and the cloud's registered keys, under one mutex, with the favourite,
// registration and local-hub marks of every record kept in step with them.
//
// Lock order: the registry's mutex comes before the settings' and the gateway store's. The two
// favourite operations call the settings with it held, and the gateway sync takes the store's
// mutex inside it; nothing may take the registry's mutex while holding either of the others.
class DeviceRegistry {
public:
    explicit DeviceRegistry(std::shared_ptr<FavoriteSettings> config);

    // Stores a record from a discovery reply: its favourite, registration and local-hub marks are
    // computed afresh, then it replaces the record of the same id whole, or is inserted in order.
    void upsert(Device device);

    // Changes one record in place with `step`, which must not change its id, article number or
    // serial number. When the step changed the cloud part, the local-hub mark is recomputed.
    // False, and nothing run, when no record has the id. The step runs under the registry's mutex,
    // so it must not call the registry.
    template <std::invocable<Device&> Step>
    bool update(std::string_view id, Step&& step) {
        std::lock_guard lock{mutex_};
        return device_store_update(store_, id, std::forward<Step>(step));
    }

    // The two activity times of a device's cloud part; a device without one is left as it is.
    bool set_activity(std::string_view id, std::optional<util::LocalDateTime> last_image_received,
                      std::optional<util::LocalDateTime> last_data_exchanged);
    bool set_accessible(std::string_view id, bool accessible);
    bool mark_accessible(std::string_view id);

    // Stores the cloud's answer for the first record with that key, when it has a cloud part.
    void set_tesselo_status(DeviceKey key, DeviceTesseloStatus status);

    // Marks the device and adds its key to, or removes it from, the settings' favourites.
    // False, and the settings untouched, when no record has the id.
    bool set_favorite(std::string_view id, bool favorite);

    std::optional<Device> get(std::string_view id) const;
    std::optional<Device> remove(std::string_view id);

    // Copies of all records, in id order.
    std::vector<Device> list() const;
    std::vector<OwnedDeviceKey> registered_keys() const;
    // Copies, in id order, of the records not seen for more than 3 whole seconds.
    std::vector<Device> stale_devices() const;

    void set_host_addresses(std::vector<Ipv4> addresses);
    void set_registered(std::vector<OwnedDeviceKey> keys);
    void clear_registrations();

    // Lends the sorted device list to the gateway's store sync: takes the registry's mutex, then
    // the gateway store's, runs `sync` and releases them in reverse.
    template <class Mutex, std::invocable<const std::vector<Device>&> Sync>
    std::invoke_result_t<Sync, const std::vector<Device>&> sync_gateway(Mutex& gateway_store_mutex, Sync&& sync) const {
        std::lock_guard registry_lock{mutex_};
        std::lock_guard store_lock{gateway_store_mutex};
        return std::invoke(std::forward<Sync>(sync), std::as_const(store_.devices));
    }

private:
    mutable std::mutex mutex_;
    DeviceStore store_;
    std::shared_ptr<FavoriteSettings> config_;
};

// Asks `ping` (given the dotted address) whether the device answers and stores the answer as its
// reachability; a device that has left the registry meanwhile is not brought back. Blocks for
// the ping, so it runs on a blocking worker.
void ping_device_blocking(std::string id, std::shared_ptr<DeviceRegistry> registry, Ipv4 ip,
                          const std::function<bool(const std::string& dotted_ip)>& ping);

}  // namespace kestrino::service::device
