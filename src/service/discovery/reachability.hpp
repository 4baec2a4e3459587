#pragma once

#include "service/device/device.hpp"
#include "service/discovery/discovery_status.hpp"
#include "service/service_fwd.hpp"

#include <boost/asio/thread_pool.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace kestrino::service::discovery {

namespace asio = boost::asio;

// True when `device` and `host` agree in every bit set in `mask`; a zero mask matches everything.
bool is_same_subnet(device::Ipv4 device, device::Ipv4 host, device::Ipv4 mask) noexcept;

// Decides whether each device can be reached: at once when it lies in the subnet of one of the
// host's addresses, else by one ping on the blocking pool whose answer the registry stores when it
// comes. A device that replies every second would otherwise pile up pings, so at most one runs per
// device and at most `max_pings` at all; a check that finds no room starts none (the device's next
// reply checks again).
class Reachability {
public:
    using Ping = std::function<bool(const std::string& dotted_ip)>;
    static constexpr std::size_t kMaxPings = 16;

    Reachability(asio::thread_pool& blocking, Ping ping, std::size_t max_pings = kMaxPings);

    // Returns without waiting for any ping.
    void check(const std::string& id, device::Ipv4 ip, std::shared_ptr<device::DeviceRegistry> registry,
               const std::vector<NicInfo>& nics);

    std::size_t pings_running() const;

private:
    struct Running {
        mutable std::mutex mutex;
        std::set<std::string> ids;
    };

    asio::thread_pool& blocking_;
    Ping ping_;
    std::size_t max_pings_;
    std::shared_ptr<Running> running_ = std::make_shared<Running>();
};

// The check that the discovery service calls for every discovery reply, over the system's ping.
std::function<void(const std::string&, device::Ipv4, std::shared_ptr<device::DeviceRegistry>,
                   const std::vector<NicInfo>&)>
system_reachability_check(asio::thread_pool& blocking);

}  // namespace kestrino::service::discovery
