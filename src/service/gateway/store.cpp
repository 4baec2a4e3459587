/*
 * Keeps a list of entries sorted by device id, each with the address its endpoints are connected
 * to, if any, and works out which addresses to connect and disconnect. Single ids are found by
 * binary search, while sync walks the entries beside the registry's devices in one merge pass.
 * Both rely on the byte order of the ids. Addresses given up by remove or lose_endpoint gather in
 * pending_disconnects_, which the next sync hands out.
 */
#include "service/gateway/store.hpp"

#include <algorithm>
#include <utility>

namespace kestrino::service::gateway {

namespace {

// Device ids compare as plain byte strings (std::char_traits<char> compares as unsigned bytes),
// the registry's order.
bool id_less(const GatewayEntry& entry, std::string_view id) { return std::string_view{entry.id} < id; }

// A device that reports another hub as the one it is connected to.
bool claimed_elsewhere(const device::Device& device) {
    return device.ai_features && device.ai_features->kestrino_ip &&
           !device.ai_features->is_connected_to_local_kestrino;
}

}  // namespace

GatewayStore::GatewayStore(std::vector<GatewayEntry> entries) : entries_{std::move(entries)} {}

// Gives the first entry whose id is not below `id`: the match, or the place to insert one,
// possibly end(). The caller must still compare the id.
std::vector<GatewayEntry>::iterator GatewayStore::find(std::string_view id) {
    return std::lower_bound(entries_.begin(), entries_.end(), id, id_less);
}

void GatewayStore::add(std::string_view id) {
    const auto it = find(id);
    if (it != entries_.end() && it->id == id) return;
    entries_.insert(it, GatewayEntry{std::string{id}, std::nullopt});
}

void GatewayStore::remove(std::string_view id) {
    const auto it = find(id);
    if (it == entries_.end() || it->id != id) return;
    if (it->endpoint) pending_disconnects_.push_back(*it->endpoint);
    entries_.erase(it);
}

// When sync calls this, it has already emptied the queue into its answer, so the address goes out
// with the following sync.
void GatewayStore::lose_endpoint(GatewayEntry& entry) {
    if (!entry.endpoint) return;
    pending_disconnects_.push_back(*entry.endpoint);
    entry.endpoint.reset();
}

EndpointChanges GatewayStore::sync(const std::vector<device::Device>& devices) {
    EndpointChanges changes;
    changes.disconnect.assign(pending_disconnects_.begin(), pending_disconnects_.end());
    pending_disconnects_.clear();

    // Entries A, B, D against devices B, C, D: A loses its endpoint, B is matched, C is passed
    // over by j alone, and D is matched.
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < entries_.size()) {
        auto& entry = entries_[i];
        if (j == devices.size()) {
            lose_endpoint(entry);
            ++i;
            continue;
        }
        const auto& device = devices[j];
        const auto order = std::string_view{entry.id}.compare(device.id);
        if (order < 0) {
            lose_endpoint(entry);
            ++i;
            continue;
        }
        if (order > 0) {
            ++j;
            continue;
        }
        if (entry.endpoint == device.ip) {
            // Left alone whoever the device reports as its hub: we are connected to it.
            ++i;
            ++j;
            continue;
        }
        if (entry.endpoint) changes.disconnect.push_back(*entry.endpoint);
        if (claimed_elsewhere(device)) {
            // i stays, because the erase moves the next entry there. That entry's id is greater,
            // so the next round steps j past this device.
            entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
            continue;
        }
        changes.connect.push_back(device.ip);
        entry.endpoint = device.ip;
        ++i;
        ++j;
    }
    return changes;
}

std::vector<GatewayEntry> gateway_entries_from_keys(const device::DeviceKeySet& keys) {
    std::vector<GatewayEntry> entries;
    entries.reserve(keys.size());
    for (const auto& key : keys) {
        entries.push_back({device::device_id_from_key(key.article_number, key.serial_number), {}});
    }
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    return entries;
}

}  // namespace kestrino::service::gateway
