#include "service/status/app_status.hpp"

#include <nlohmann/json.hpp>

#include <iterator>
#include <utility>

namespace kestrino::service::status {

namespace {

using Json = nlohmann::ordered_json;

template <class T>
void put_if_present(Json& j, const char* key, const std::optional<T>& part) {
    if (part) j[key] = *part;
}

std::string dump_compact(const Json& j) {
    // Device-supplied texts may hold any bytes; a bad byte must not lose the whole status.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

AppStatus app_status_from_snapshot(StatusSnapshot s) {
    return AppStatus{
        .theme = s.theme,
        .language = std::move(s.language),
        .languages = std::move(s.languages),
        .version = std::move(s.version),
        .auto_scanner = std::move(s.auto_scanner),
        .nics = std::move(s.nics),
        .devices = DeviceDiff{.list = std::move(s.devices)},
        .storage = s.storage,
        .backup = std::move(s.backup),
        .tesselo = std::move(s.tesselo),
        .notifications = std::move(s.notifications),
        .protocol_state = std::move(s.protocol_state),
    };
}

void to_json(Json& j, const DeviceDiff& diff) {
    j = Json::object();
    put_if_present(j, "list", diff.list);
    put_if_present(j, "added", diff.added);
    put_if_present(j, "removed", diff.removed);
    put_if_present(j, "updated", diff.updated);
}

void to_json(Json& j, const AppStatus& status) {
    j = Json::object();
    if (status.theme) j["theme"] = config::theme_name(*status.theme);
    put_if_present(j, "language", status.language);
    put_if_present(j, "languages", status.languages);
    put_if_present(j, "version", status.version);
    put_if_present(j, "autoScanner", status.auto_scanner);
    put_if_present(j, "nics", status.nics);
    put_if_present(j, "devices", status.devices);
    put_if_present(j, "storage", status.storage);
    put_if_present(j, "backup", status.backup);
    put_if_present(j, "tesselo", status.tesselo);
    put_if_present(j, "notifications", status.notifications);
    put_if_present(j, "protocolState", status.protocol_state);
}

std::string device_diff_to_json(const DeviceDiff& diff) {
    return dump_compact(Json(diff));
}

void app_status_to_json(const AppStatus& status, std::string& out) {
    out += dump_compact(Json(status));
}

void app_status_to_json(const AppStatus& status, std::vector<std::uint8_t>& out) {
    const auto text = dump_compact(Json(status));
    out.insert(out.end(), text.begin(), text.end());
}

}  // namespace kestrino::service::status
