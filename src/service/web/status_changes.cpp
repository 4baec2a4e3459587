/*
 * Works out what differs between two status snapshots, as values or as a writer of the message
 * text. Plain parts are compared one by one, while the devices go through a single merge pass over
 * two sorted lists. That pass collects pointers to records, which are either copied into a
 * self-contained result or handed to the writer as they are. An absent part means "unchanged"
 * throughout.
 */
#include "service/web/status_changes.hpp"

namespace kestrino::service::web {

namespace {

using Refs = status::DeviceDiffRefs;

template <class T>
std::optional<T> if_changed(const T& previous, const T& next) {
    if (previous == next) return std::nullopt;
    return next;
}

// The list is created with its first entry, so an unused one stays absent instead of empty. It
// holds raw pointers, so the record's owner must outlive it.
void append(std::optional<Refs::List>& list, const status::DeviceRecord& d) {
    if (!list) list.emplace();
    list->push_back(d.get());
}

// The change set pointing at the records: removed ones in `previous`, the others in `next`.
std::optional<Refs> device_change_refs(const std::vector<status::DeviceRecord>& previous,
                                       const std::vector<status::DeviceRecord>& next) {
    // Walks both lists in step, always advancing past the smaller id. For a, b, d against b, c, d:
    // a is removed, b is compared, c is added, d is compared. Unsorted input would report one
    // device as both removed and added.
    Refs diff;
    std::size_t i = 0;
    std::size_t j = 0;
    // Both lists are in id order (bytewise, a prefix first), as std::string compares.
    while (i < previous.size() && j < next.size()) {
        const auto& before = previous[i];
        const auto& after = next[j];
        if (before->id < after->id) {
            append(diff.removed, before);
            ++i;
        } else if (after->id < before->id) {
            append(diff.added, after);
            ++j;
        } else {
            // A record that both snapshots share has not changed.
            if (before != after && !(*before == *after)) append(diff.updated, after);
            ++i;
            ++j;
        }
    }
    // At most one list has entries left, and the other holds no match for them.
    for (; i < previous.size(); ++i) append(diff.removed, previous[i]);
    for (; j < next.size(); ++j) append(diff.added, next[j]);
    if (!diff.added && !diff.removed && !diff.updated) return std::nullopt;
    return diff;
}

// Copies the devices themselves, so the result no longer depends on the snapshots; an absent list
// stays absent.
std::optional<std::vector<device::Device>> copies(const std::optional<Refs::List>& refs) {
    if (!refs) return std::nullopt;
    std::vector<device::Device> out;
    out.reserve(refs->size());
    for (const auto* d : *refs) out.push_back(*d);
    return out;
}

status::DeviceDiff copies(const Refs& refs) {
    return status::DeviceDiff{.added = copies(refs.added), .removed = copies(refs.removed), .updated = copies(refs.updated)};
}

// Every part but the devices.
status::AppStatus other_changes(const status::StatusSnapshot& previous, const status::StatusSnapshot& next) {
    // The devices stay unset here; both callers supply them separately, as copies or as
    // references.
    status::AppStatus changes;
    changes.theme = if_changed(previous.theme, next.theme);
    changes.language = if_changed(previous.language, next.language);
    changes.languages = if_changed(previous.languages, next.languages);
    changes.version = if_changed(previous.version, next.version);
    changes.auto_scanner = if_changed(previous.auto_scanner, next.auto_scanner);
    changes.nics = if_changed(previous.nics, next.nics);
    changes.storage = if_changed(previous.storage, next.storage);
    changes.backup = if_changed(previous.backup, next.backup);
    changes.tesselo = if_changed(previous.tesselo, next.tesselo);
    changes.notifications = if_changed(previous.notifications, next.notifications);
    changes.protocol_state = if_changed(previous.protocol_state, next.protocol_state);
    return changes;
}

}  // namespace

status::DeviceDiff device_changes(const std::vector<status::DeviceRecord>& previous,
                                  const std::vector<status::DeviceRecord>& next) {
    const auto refs = device_change_refs(previous, next);
    return refs ? copies(*refs) : status::DeviceDiff{};
}

status::AppStatus app_status_changes(const status::StatusSnapshot& previous, const status::StatusSnapshot& next) {
    auto changes = other_changes(previous, next);
    // Left unset when no device changed, so the message has no device part instead of an empty
    // one.
    if (const auto refs = device_change_refs(previous.devices, next.devices)) changes.devices = copies(*refs);
    return changes;
}

status::StatusTextWriter app_status_changes_writer(const status::StatusSnapshot& previous,
                                                   const status::StatusSnapshot& next) {
    // Hands over the pointers without copying a device, which spares a large list a second copy in
    // memory.
    return status::StatusTextWriter{other_changes(previous, next), device_change_refs(previous.devices, next.devices)};
}

}  // namespace kestrino::service::web
