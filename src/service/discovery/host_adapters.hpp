#pragma once

#include "platform/network_adapters.hpp"
#include "service/discovery/bridge/bridge.hpp"
#include "service/discovery/discovery_status.hpp"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace kestrino::service::discovery {

// Where the discovery service learns the host's network adapters.
class HostAdapters {
public:
    virtual ~HostAdapters() = default;
    // The adapters in a stable order; an empty list when there is none. Never fails.
    virtual std::vector<NicInfo> read_host_nics() = 0;
};

// The host's wired Ethernet adapters as the system lists them (with the interfaces named in
// KESTRINO_WIRED_INTERFACES counted as wired), read anew on every call.
class SystemHostAdapters final : public HostAdapters {
public:
    std::vector<NicInfo> read_host_nics() override;
};

// The adapters as the discovery service keeps them, in the same order. Left out: the cards that
// the devices' own processing units use (exactly cam1 to cam4), and a name that is not UTF-8 (with
// a line on standard output).
std::vector<NicInfo> nics_from_adapters(const std::vector<platform::NetworkAdapter>& adapters);

// A list that its owner sets: for tests, and for hosts whose adapters are given rather than read.
class FixedHostAdapters final : public HostAdapters {
public:
    explicit FixedHostAdapters(std::vector<NicInfo> nics = {}) : nics_{std::move(nics)} {}
    void set(std::vector<NicInfo> nics) {
        std::lock_guard lock{mutex_};
        nics_ = std::move(nics);
    }
    std::vector<NicInfo> read_host_nics() override {
        std::lock_guard lock{mutex_};
        return nics_;
    }

private:
    std::mutex mutex_;
    std::vector<NicInfo> nics_;
};

// The library's card list: one record per address of each adapter, adapters in order.
std::vector<bridge::FfiNetworkCardInfo> to_ffi_network_card_infos(const std::vector<NicInfo>& nics);

// The IPv4 address of every address of every adapter, in list order, duplicates kept.
std::vector<device::Ipv4> host_addresses(const std::vector<NicInfo>& nics);

}  // namespace kestrino::service::discovery
