#include "service/status/app_status.hpp"

#include "service/device/device_json.hpp"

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

// The texts below are those of the trees' compact dumps, written member by member: the device
// lists, a fleet's records every second, go through the device writer instead of a tree.
class Members {
public:
    explicit Members(std::string& out) : out_{out} { out_ += '{'; }
    ~Members() { out_ += '}'; }
    Members(const Members&) = delete;
    Members& operator=(const Members&) = delete;

    // Starts a member; its value follows. The keys are ASCII names that need no escape.
    std::string& key(std::string_view name) {
        if (!first_) out_ += ',';
        first_ = false;
        out_ += '"';
        out_ += name;
        out_ += "\":";
        return out_;
    }
    template <class T>
    void put_if_present(std::string_view name, const std::optional<T>& part) {
        if (part) key(name) += dump_compact(Json(*part));
    }
    void put_if_present(std::string_view name, const std::optional<std::vector<device::Device>>& devices) {
        if (!devices) return;
        auto& out = key(name);
        out += '[';
        for (std::size_t i = 0; i < devices->size(); ++i) {
            if (i > 0) out += ',';
            device::append_device_json(out, (*devices)[i]);
        }
        out += ']';
    }

private:
    std::string& out_;
    bool first_ = true;
};

void append_diff(std::string& out, const DeviceDiff& diff) {
    Members m{out};
    m.put_if_present("list", diff.list);
    m.put_if_present("added", diff.added);
    m.put_if_present("removed", diff.removed);
    m.put_if_present("updated", diff.updated);
}

void append_status(std::string& out, const AppStatus& status) {
    Members m{out};
    if (status.theme) m.key("theme") += dump_compact(Json(config::theme_name(*status.theme)));
    m.put_if_present("language", status.language);
    m.put_if_present("languages", status.languages);
    m.put_if_present("version", status.version);
    m.put_if_present("autoScanner", status.auto_scanner);
    m.put_if_present("nics", status.nics);
    if (status.devices) append_diff(m.key("devices"), *status.devices);
    m.put_if_present("storage", status.storage);
    m.put_if_present("backup", status.backup);
    m.put_if_present("tesselo", status.tesselo);
    m.put_if_present("notifications", status.notifications);
    m.put_if_present("protocolState", status.protocol_state);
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
    std::string out;
    append_diff(out, diff);
    return out;
}

void app_status_to_json(const AppStatus& status, std::string& out) { append_status(out, status); }

void app_status_to_json(const AppStatus& status, std::vector<std::uint8_t>& out) {
    std::string text;
    append_status(text, status);
    out.insert(out.end(), text.begin(), text.end());
}

}  // namespace kestrino::service::status
