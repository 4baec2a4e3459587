/*
 * Settles whether a device is reachable by comparing its address with the host's subnets, and
 * falls back to a ping on the blocking pool when none matches. The ids in running_ are the state
 * shared between callers and jobs: check() enters an id before it posts the job, and the job
 * erases it when the ping has ended. system_reachability_check() wraps one such object over the
 * platform's ping.
 */
#include "service/discovery/reachability.hpp"

#include "platform/shell.hpp"
#include "service/device/device_registry.hpp"
#include "util/blocking.hpp"

#include <utility>

namespace kestrino::service::discovery {

bool is_same_subnet(device::Ipv4 device, device::Ipv4 host, device::Ipv4 mask) noexcept {
    const auto m = mask.to_uint();
    // Under a 24-bit mask only the first three bytes count, so addresses that end in 7 and 200
    // still match.
    return (device.to_uint() & m) == (host.to_uint() & m);
}

Reachability::Reachability(asio::thread_pool& blocking, Ping ping, std::size_t max_pings)
    : blocking_{blocking}, ping_{std::move(ping)}, max_pings_{max_pings} {}

void Reachability::check(const std::string& id, device::Ipv4 ip, std::shared_ptr<device::DeviceRegistry> registry,
                         const std::vector<NicInfo>& nics) {
    for (const auto& nic : nics) {
        for (const auto& address : nic.addresses) {
            if (is_same_subnet(ip, address.ip, address.subnet_mask)) {
                registry->mark_accessible(id);
                return;
            }
        }
    }
    {
        std::lock_guard lock{running_->mutex};
        // Test and insert share one lock, so two checks cannot both take the last place; a failed
        // insert means this device's ping is still running.
        if (running_->ids.size() >= max_pings_ || !running_->ids.insert(id).second) return;
    }
    // The job owns all it touches: the registry handle, the ping and the record of running pings.
    auto job = [running = running_, ping = ping_, id, registry = std::move(registry), ip] {
        try {
            device::ping_device_blocking(id, registry, ip, ping);
        } catch (...) {
            // Only an allocation can fail here; the device keeps its last state.
        }
        // Reached after an exception too; an id left behind would block the device's later pings
        // and use up a place.
        std::lock_guard lock{running->mutex};
        running->ids.erase(id);
    };
    util::post_blocking(blocking_, std::move(job), "reachability ping");
}

std::size_t Reachability::pings_running() const {
    std::lock_guard lock{running_->mutex};
    return running_->ids.size();
}

std::function<void(const std::string&, device::Ipv4, std::shared_ptr<device::DeviceRegistry>,
                   const std::vector<NicInfo>&)>
system_reachability_check(asio::thread_pool& blocking) {
    auto reachability = std::make_shared<Reachability>(
        blocking, [](const std::string& dotted) { return platform::ping_ipv4(dotted); });
    // Copies of the returned function share this one object, and with it the limit on pings.
    return [reachability](const std::string& id, device::Ipv4 ip, std::shared_ptr<device::DeviceRegistry> registry,
                          const std::vector<NicInfo>& nics) { reachability->check(id, ip, std::move(registry), nics); };
}

}  // namespace kestrino::service::discovery
