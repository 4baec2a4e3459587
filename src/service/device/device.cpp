/*
 * Turns a device into JSON text and into a readable debug form. append_device_json first writes
 * the text directly with CompactText; if a string in the record is not valid UTF-8, it drops that
 * attempt and dumps the tree that the to_json overloads build. Both ways have to give the same
 * members under the same names in the same order, so a change to one belongs in the other too. The
 * debug_form overloads are separate from both: they use the C++ field names and also show
 * should_process, which the JSON leaves out.
 */
#include "service/device/device.hpp"
#include "service/device/device_json.hpp"

#include "util/debug_form.hpp"
#include "util/json_text.hpp"
#include "util/utf8.hpp"

#include <nlohmann/json.hpp>

namespace kestrino::service::device {

namespace {

using util::debug_bool;
using util::debug_quoted;

// The debug form uses to_iso8601, while both JSON writers use to_rfc3339.
std::string debug_date_time(const util::LocalDateTime& t) { return t.to_iso8601(); }

std::string debug_address(const Ipv4& address) { return address.to_string(); }

// Writes a device's compact JSON text straight into a string, byte for byte as the tree of
// to_json dumps: the status messages carry a fleet's records every second, and building the tree
// cost far more than the text. A text that is not valid UTF-8 stops it (the tree's dump writes
// the replacement characters), leaving the rest to the tree.
class CompactText {
public:
    // Keeps a reference and appends, so the string must outlive the writer and what it already
    // holds stays in front.
    explicit CompactText(std::string& out) : out_{out} {}

    // Once false it stays false, so a single check at the end covers every text written.
    bool valid() const { return valid_; }

    CompactText& open() {
        out_ += '{';
        // The first member of the new object takes no comma.
        first_ = true;
        return *this;
    }
    CompactText& close() {
        out_ += '}';
        // Back in the enclosing object, which already has the member whose value just closed, so
        // its next key needs a comma. That is why one flag is enough for nested objects and no
        // stack is kept.
        first_ = false;
        return *this;
    }
    // Starts a member; its value follows. The keys are ASCII names that need no escape.
    CompactText& key(std::string_view name) {
        if (!first_) out_ += ',';
        first_ = false;
        out_ += '"';
        out_ += name;
        out_ += "\":";
        return *this;
    }
    CompactText& text(std::string_view value) {
        // Writing goes on after an invalid text; the flag tells append_device_json to discard the
        // result.
        if (!util::is_valid_utf8(value)) valid_ = false;
        util::append_json_string(out_, value);
        return *this;
    }
    CompactText& flag(bool value) {
        out_ += value ? "true" : "false";
        return *this;
    }
    CompactText& address(const Ipv4& address) {
        // Dotted digits only: nothing to escape.
        out_ += '"';
        out_ += address.to_string();
        out_ += '"';
        return *this;
    }
    CompactText& texts(const std::vector<std::string>& values) {
        out_ += '[';
        for (std::size_t i = 0; i < values.size(); ++i) {
            // The array separates its elements by index and leaves first_ alone, so the key after
            // the array still gets its comma.
            if (i > 0) out_ += ',';
            text(values[i]);
        }
        out_ += ']';
        return *this;
    }
    CompactText& date_time(const util::LocalDateTime& t) { return text(t.to_rfc3339()); }

private:
    std::string& out_;
    bool first_ = true;
    bool valid_ = true;
};

// Appends the whole record in the member order of to_json for Device. On false the text in out is
// not to be used, and the caller has to cut it off again.
bool append_device_text(std::string& out, const Device& d) {
    CompactText w{out};
    w.open();
    w.key("id").text(d.id);
    w.key("name").text(d.name);
    w.key("hwVersion").text(d.hw_version);
    w.key("fwVersion").text(d.fw_version);
    w.key("articleNumber").text(d.article_number);
    w.key("serialNumber").text(d.serial_number);
    w.key("manufactureDate").text(d.manufacture_date);
    w.key("manufacturer").text(d.manufacturer);
    w.key("type").text(d.dev_type);
    w.key("url").text(d.url);
    // The same name function as in to_json for NetworkMethod, so both ways spell the method alike.
    w.key("networkMethod").text(network_method_json_name(d.network_method));
    w.key("deviceState").text(d.device_state);
    w.key("statusStringDetails").texts(d.status_string_details);
    w.key("supportsDHCP").flag(d.supports_dhcp);
    w.key("supportsPersistentIP").flag(d.supports_persistent_ip);
    w.key("supportsLocalize").flag(d.supports_localize);
    w.key("mac").text(d.mac);
    w.key("ip").address(d.ip);
    w.key("subnetMask").address(d.subnet_mask);
    w.key("defaultGateway").address(d.default_gateway);
    w.key("isProcessing").flag(d.is_processing);
    w.key("isRebooting").flag(d.is_rebooting);
    w.key("isMissing").flag(d.is_missing);
    w.key("isFavorite").flag(d.is_favorite);
    w.key("isAccessible").flag(d.is_accessible);
    w.key("isAuthentication").flag(d.is_authentication);
    w.key("ipOfAssociatedNic").address(d.ip_of_associated_nic);
    w.key("lastSeen").date_time(d.last_seen);
    w.key("processingStartedTime").date_time(d.processing_started_time);
    w.key("supportsAI").flag(d.supports_ai);
    // Without AI features the member is left out altogether, not written as null.
    if (d.ai_features) {
        const auto& f = *d.ai_features;
        w.key("aiFeatures").open();
        // Unlike the two optional times below, a missing address keeps its key and gets null as
        // its value. The null goes straight into out, which is the string that the writer appends
        // to.
        w.key("kestrinoIp");
        if (f.kestrino_ip) {
            w.address(*f.kestrino_ip);
        } else {
            out += "null";
        }
        w.key("isConnectedToLocalKestrino").flag(f.is_connected_to_local_kestrino);
        w.key("tesseloStatus").open();
        w.key("isRegistered").flag(f.tesselo_status.is_registered);
        w.key("error").text(f.tesselo_status.error);
        // Closes tesseloStatus only; the members after it belong to aiFeatures again.
        w.close();
        // A time that is not set leaves no key behind, as in to_json for AiFeatures.
        if (f.last_image_received_by_kestrino)
            w.key("lastImageReceivedByKestrino").date_time(*f.last_image_received_by_kestrino);
        if (f.last_data_exchanged_with_tesselo)
            w.key("lastDataExchangedWithTesselo").date_time(*f.last_data_exchanged_with_tesselo);
        w.close();
    }
    w.close();
    return w.valid();
}

}  // namespace

Device device_clone(const Device& device) {
    return device;
}

// The JSON library finds these overloads by argument type, so assigning a method, a status or a
// whole AiFeatures to a member below ends up in the matching one.
void to_json(nlohmann::ordered_json& j, NetworkMethod method) {
    j = network_method_json_name(method);
}

void to_json(nlohmann::ordered_json& j, const DeviceTesseloStatus& status) {
    j = nlohmann::ordered_json::object();
    j["isRegistered"] = status.is_registered;
    j["error"] = status.error;
}

void to_json(nlohmann::ordered_json& j, const AiFeatures& features) {
    j = nlohmann::ordered_json::object();
    // The address is wrapped as a JSON value so that both branches share a type; nullptr becomes
    // JSON null.
    j["kestrinoIp"] = features.kestrino_ip ? nlohmann::ordered_json(features.kestrino_ip->to_string()) : nullptr;
    j["isConnectedToLocalKestrino"] = features.is_connected_to_local_kestrino;
    j["tesseloStatus"] = features.tesselo_status;
    if (features.last_image_received_by_kestrino)
        j["lastImageReceivedByKestrino"] = features.last_image_received_by_kestrino->to_rfc3339();
    if (features.last_data_exchanged_with_tesselo)
        j["lastDataExchangedWithTesselo"] = features.last_data_exchanged_with_tesselo->to_rfc3339();
}

void to_json(nlohmann::ordered_json& j, const Device& d) {
    // ordered_json keeps members in the order they are inserted, so the order of the assignments
    // below is the order in the text and has to follow append_device_text.
    j = nlohmann::ordered_json::object();
    j["id"] = d.id;
    j["name"] = d.name;
    j["hwVersion"] = d.hw_version;
    j["fwVersion"] = d.fw_version;
    j["articleNumber"] = d.article_number;
    j["serialNumber"] = d.serial_number;
    j["manufactureDate"] = d.manufacture_date;
    j["manufacturer"] = d.manufacturer;
    j["type"] = d.dev_type;
    j["url"] = d.url;
    j["networkMethod"] = d.network_method;
    j["deviceState"] = d.device_state;
    j["statusStringDetails"] = d.status_string_details;
    j["supportsDHCP"] = d.supports_dhcp;
    j["supportsPersistentIP"] = d.supports_persistent_ip;
    j["supportsLocalize"] = d.supports_localize;
    j["mac"] = d.mac;
    j["ip"] = d.ip.to_string();
    j["subnetMask"] = d.subnet_mask.to_string();
    j["defaultGateway"] = d.default_gateway.to_string();
    // should_process is internal and never leaves the hub.
    j["isProcessing"] = d.is_processing;
    j["isRebooting"] = d.is_rebooting;
    j["isMissing"] = d.is_missing;
    j["isFavorite"] = d.is_favorite;
    j["isAccessible"] = d.is_accessible;
    j["isAuthentication"] = d.is_authentication;
    j["ipOfAssociatedNic"] = d.ip_of_associated_nic.to_string();
    j["lastSeen"] = d.last_seen.to_rfc3339();
    j["processingStartedTime"] = d.processing_started_time.to_rfc3339();
    j["supportsAI"] = d.supports_ai;
    // Assigned only when present: merely naming the key through operator[] would create it with a
    // null value.
    if (d.ai_features) j["aiFeatures"] = *d.ai_features;
}

std::string device_to_json(const Device& device) {
    std::string out;
    append_device_json(out, device);
    return out;
}

void append_device_json(std::string& out, const Device& device) {
    // The string may already hold other text, so its length is noted to undo only what this call
    // adds: if it held 100 bytes and the failed attempt grew it to 900, it goes back to 100.
    const auto start = out.size();
    if (append_device_text(out, device)) return;
    out.resize(start);
    // The conversion calls to_json for Device and builds the whole tree, a cost paid only for
    // records with invalid text.
    const nlohmann::ordered_json j = device;
    // An indent of -1 gives compact text on one line, and false leaves non-ASCII characters as
    // UTF-8. The replace handler puts U+FFFD in place of invalid bytes; the library's default
    // handler would throw on them.
    out += j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string_view debug_form(NetworkMethod method) noexcept {
    switch (method) {
    case NetworkMethod::PersistentIp: return "PersistentIp";
    case NetworkMethod::Dhcp: return "Dhcp";
    // Covers every value other than the two named above, including one outside the enumeration.
    default: return "Unknown";
    }
}

std::string debug_form(const DeviceTesseloStatus& status) {
    return util::DebugStruct{"DeviceTesseloStatus"}
        .field("is_registered", debug_bool(status.is_registered))
        .field("error", debug_quoted(status.error))
        .finish();
}

std::string debug_form(const AiFeatures& f) {
    // The optional fields go through debug_optional with a function for the value inside, so an
    // address or a time that is not set needs no branch here.
    return util::DebugStruct{"AiFeatures"}
        .field("kestrino_ip", util::debug_optional(f.kestrino_ip, debug_address))
        .field("is_connected_to_local_kestrino", debug_bool(f.is_connected_to_local_kestrino))
        .field("tesselo_status", debug_form(f.tesselo_status))
        .field("last_image_received_by_kestrino", util::debug_optional(f.last_image_received_by_kestrino, debug_date_time))
        .field("last_data_exchanged_with_tesselo",
               util::debug_optional(f.last_data_exchanged_with_tesselo, debug_date_time))
        .finish();
}

// Follows the order of the JSON members, with should_process added before is_processing. The AI
// features are passed through a lambda because debug_form is overloaded, and its bare name would
// not tell debug_optional which overload to take.
std::string debug_form(const Device& d) {
    return util::DebugStruct{"Device"}
        .field("id", debug_quoted(d.id))
        .field("name", debug_quoted(d.name))
        .field("hw_version", debug_quoted(d.hw_version))
        .field("fw_version", debug_quoted(d.fw_version))
        .field("article_number", debug_quoted(d.article_number))
        .field("serial_number", debug_quoted(d.serial_number))
        .field("manufacture_date", debug_quoted(d.manufacture_date))
        .field("manufacturer", debug_quoted(d.manufacturer))
        .field("dev_type", debug_quoted(d.dev_type))
        .field("url", debug_quoted(d.url))
        .field("network_method", debug_form(d.network_method))
        .field("device_state", debug_quoted(d.device_state))
        .field("status_string_details", util::debug_list(d.status_string_details))
        .field("supports_dhcp", debug_bool(d.supports_dhcp))
        .field("supports_persistent_ip", debug_bool(d.supports_persistent_ip))
        .field("supports_localize", debug_bool(d.supports_localize))
        .field("mac", debug_quoted(d.mac))
        .field("ip", debug_address(d.ip))
        .field("subnet_mask", debug_address(d.subnet_mask))
        .field("default_gateway", debug_address(d.default_gateway))
        .field("should_process", debug_bool(d.should_process))
        .field("is_processing", debug_bool(d.is_processing))
        .field("is_rebooting", debug_bool(d.is_rebooting))
        .field("is_missing", debug_bool(d.is_missing))
        .field("is_favorite", debug_bool(d.is_favorite))
        .field("is_accessible", debug_bool(d.is_accessible))
        .field("is_authentication", debug_bool(d.is_authentication))
        .field("ip_of_associated_nic", debug_address(d.ip_of_associated_nic))
        .field("last_seen", debug_date_time(d.last_seen))
        .field("processing_started_time", debug_date_time(d.processing_started_time))
        .field("supports_ai", debug_bool(d.supports_ai))
        .field("ai_features", util::debug_optional(d.ai_features, [](const AiFeatures& f) { return debug_form(f); }))
        .finish();
}

}  // namespace kestrino::service::device
