#include "service/web/status_changes.hpp"

namespace kestrino::service::web {

namespace {

template <class T>
std::optional<T> if_changed(const T& previous, const T& next) {
    if (previous == next) return std::nullopt;
    return next;
}

void append(std::optional<std::vector<device::Device>>& list, const device::Device& d) {
    if (!list) list.emplace();
    list->push_back(d);
}

}  // namespace

status::DeviceDiff device_changes(const std::vector<device::Device>& previous,
                                  const std::vector<device::Device>& next) {
    status::DeviceDiff diff;
    std::size_t i = 0;
    std::size_t j = 0;
    // Both lists are in id order (bytewise, a prefix first), as std::string compares.
    while (i < previous.size() && j < next.size()) {
        const auto& before = previous[i];
        const auto& after = next[j];
        if (before.id < after.id) {
            append(diff.removed, before);
            ++i;
        } else if (after.id < before.id) {
            append(diff.added, after);
            ++j;
        } else {
            if (!(before == after)) append(diff.updated, after);
            ++i;
            ++j;
        }
    }
    for (; i < previous.size(); ++i) append(diff.removed, previous[i]);
    for (; j < next.size(); ++j) append(diff.added, next[j]);
    return diff;
}

status::AppStatus app_status_changes(const status::StatusSnapshot& previous, const status::StatusSnapshot& next) {
    status::AppStatus changes;
    changes.theme = if_changed(previous.theme, next.theme);
    changes.language = if_changed(previous.language, next.language);
    changes.languages = if_changed(previous.languages, next.languages);
    changes.version = if_changed(previous.version, next.version);
    changes.auto_scanner = if_changed(previous.auto_scanner, next.auto_scanner);
    changes.nics = if_changed(previous.nics, next.nics);
    auto devices = device_changes(previous.devices, next.devices);
    if (devices.added || devices.removed || devices.updated) changes.devices = std::move(devices);
    changes.storage = if_changed(previous.storage, next.storage);
    changes.backup = if_changed(previous.backup, next.backup);
    changes.tesselo = if_changed(previous.tesselo, next.tesselo);
    changes.notifications = if_changed(previous.notifications, next.notifications);
    changes.protocol_state = if_changed(previous.protocol_state, next.protocol_state);
    return changes;
}

}  // namespace kestrino::service::web
