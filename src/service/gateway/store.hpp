#pragma once

#include "service/device/device.hpp"
#include "service/device/device_key.hpp"
#include "service/gateway/gateway_entry.hpp"

#include <boost/container/small_vector.hpp>

#include <string_view>
#include <vector>

namespace kestrino::service::gateway {

// Addresses whose two endpoints the receiver loop must disconnect, then connect.
struct EndpointChanges {
    boost::container::small_vector<device::Ipv4, 4> connect;
    boost::container::small_vector<device::Ipv4, 4> disconnect;  // handled first
};

// Gateway entries for the remembered connected devices: one per key, id by the id rule, no
// endpoint, sorted by id (the order of the gateway store, which differs from the key order when
// one article number is a prefix of another).
std::vector<GatewayEntry> gateway_entries_from_keys(const device::DeviceKeySet& keys);

// Which devices the hub stays connected to over ZeroMQ and where their endpoints are connected.
// Never touches a socket: a sync answers with address lists. Used only under the gateway's store
// mutex, and synced only with the registry's lock held before it.
class GatewayStore {
public:
    GatewayStore() = default;
    // `entries` sorted by id in byte order, ids unique, as gateway_entries_from_keys makes them.
    explicit GatewayStore(std::vector<GatewayEntry> entries);

    // A new entry without endpoint at its sorted place; an id already present changes nothing.
    void add(std::string_view id);
    // Removes the entry; its address, if connected, waits for the next sync's disconnect list.
    void remove(std::string_view id);
    // Compares the entries with the registry's devices (sorted by id) and returns the endpoint
    // changes: connects devices without endpoint, moves devices whose address changed, drops
    // entries of devices that another hub has claimed, and clears the endpoints of devices the
    // registry no longer lists (their addresses are disconnected by the sync after this one).
    EndpointChanges sync(const std::vector<device::Device>& devices);

    const std::vector<GatewayEntry>& entries() const noexcept { return entries_; }
    const std::vector<device::Ipv4>& pending_disconnects() const noexcept { return pending_disconnects_; }

private:
    std::vector<GatewayEntry>::iterator find(std::string_view id);
    void lose_endpoint(GatewayEntry& entry);

    std::vector<GatewayEntry> entries_;
    std::vector<device::Ipv4> pending_disconnects_;
};

}  // namespace kestrino::service::gateway
