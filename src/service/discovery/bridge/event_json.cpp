/*
 * Turns a received library event into the JSON text that the service reads. event_to_json picks
 * the form by the message's type: configuration and localize replies are built as a Json tree and
 * dumped, while a discovery reply is written directly by discovery_event_text through PrettyText.
 * Both ways must give the same layout, so the key names, their order and the indentation in the
 * direct writer are tied to the tree functions further down. Invalid UTF-8 ends either way with an
 * exception, which poll_device_protocol turns into an empty text.
 */
#include "service/discovery/bridge/event_json.hpp"

#include "service/discovery/event_messages.hpp"
#include "util/json_text.hpp"
#include "util/utf8.hpp"

#include <array>
#include <stdexcept>
#include <utility>

namespace kestrino::service::discovery::bridge {

namespace {

// The library's results are the service's, value for value from UNKNOWN (-1) to RESERVED_IP (8), so
// the event text names them with the service's names.
using sdk::system::operation_result;
// operation_result_name casts by number, so both ends of the range are pinned at compile time.
static_assert(static_cast<int>(operation_result::UNKNOWN) == static_cast<int>(OperationResult::Unknown));
static_assert(static_cast<int>(operation_result::RESERVED_IP) == static_cast<int>(OperationResult::ReservedIp));

// Likewise the network methods, from UNKNOWN (-1) to DHCP (1).
using sdk::system::network_method_type;
// network_method_name relies on these in the same way for its cast.
static_assert(static_cast<int>(network_method_type::UNKNOWN) == static_cast<int>(device::NetworkMethod::Unknown));
static_assert(static_cast<int>(network_method_type::DHCP) == static_cast<int>(device::NetworkMethod::Dhcp));

// The switch has no default, so a compiler that checks enum switches can point out a new
// enumerator. A value without an enumerator falls through to the empty name.
std::string_view network_method_name(network_method_type method) noexcept {
    switch (method) {
        case network_method_type::UNKNOWN:
        case network_method_type::PERSISTENT_IP:
        case network_method_type::DHCP: return device::network_method_json_name(static_cast<device::NetworkMethod>(method));
    }
    return "";
}

// A template because it needs only the four accessors, whichever reply class has them. The result
// goes under results with the given key, for example results.configuration.
template <class Reply>
Json device_reply_to_json(const Reply& reply, const char* result_key) {
    auto object = reply_envelope_to_json(ReplyEnvelope{});
    object["id"] = reply.request_id();
    object["results"][result_key] = operation_result_name(reply.result());
    object["articleNumber"] = reply.article_number();
    object["serialNumber"] = reply.serial_number();
    return object;
}

// Writes a discovery reply's event text straight into a string, byte for byte as the tree of
// discovery_response_to_json dumps with an indent of 4: a fleet's replies come a thousand a
// second, and the tree cost more than the rest of a reply's handling.
class PrettyText {
public:
    // Keeps a reference, so the string must outlive the writer; callers may also append to it
    // directly between calls.
    explicit PrettyText(std::string& out) : out_{out} {}

    // The new container has no members yet, so its first one gets a line break but no comma.
    PrettyText& open(char bracket) {
        out_ += bracket;
        ++depth_;
        first_ = true;
        return *this;
    }
    // The depth drops before the indent, so the bracket lines up with the line that opened it. The
    // closed container is itself a member of its parent, hence first_ becomes false and the next
    // sibling gets its comma. That is why one flag is enough, without a stack.
    PrettyText& close(char bracket) {
        --depth_;
        out_ += '\n';
        indent();
        out_ += bracket;
        first_ = false;
        return *this;
    }
    // Starts a member of an object; its value follows.
    PrettyText& key(std::string_view name) {
        next();
        // The name takes the same path as a text value, so it is quoted and checked alike.
        text(name);
        out_ += ": ";
        return *this;
    }
    // Starts an element of an array.
    PrettyText& element() {
        next();
        return *this;
    }
    PrettyText& text(std::string_view value) {
        // The tree's dump refuses invalid UTF-8 as well: no text is written for such a reply.
        if (!util::is_valid_utf8(value)) throw std::invalid_argument{"invalid UTF-8 in a reply"};
        util::append_json_string(out_, value);
        first_ = false;
        return *this;
    }
    // Needs no change to first_: the key or element call before it has already cleared the flag.
    PrettyText& flag(bool value) {
        out_ += value ? "true" : "false";
        return *this;
    }
    template <class Number>
    PrettyText& number(Number value) {
        // std::to_string promotes a narrow integer such as std::uint8_t to int, so it comes out as
        // digits and not as a character.
        out_ += std::to_string(value);
        return *this;
    }

private:
    // Begins each member on its own line: at depth 2 a second member is preceded by a comma, a
    // line break and eight spaces.
    void next() {
        if (!first_) out_ += ',';
        out_ += '\n';
        indent();
        first_ = false;
    }
    void indent() { out_.append(static_cast<std::size_t>(depth_) * 4, ' '); }

    std::string& out_;
    int depth_ = 0;
    bool first_ = true;
};

// A member added to or renamed in device_details_to_json or discovery_response_to_json must be
// changed here too, at its sorted place. Capitals sort before small letters: "manufactureDate"
// comes before "manufacturer" because 'D' is less than 'r'.
std::string discovery_event_text(const ds::discovery_response& reply, const ds::event_with_metadata& event) {
    std::string out;
    // Only a starting size that spares reallocations; a longer text makes the string grow.
    out.reserve(1536);
    PrettyText w{out};
    // Keys in byte order, as the tree keeps them.
    w.open('{').key("action").text(ReplyEnvelope{}.action);
    // A size of 0 leaves the member out altogether.
    if (event.datagram_size > 0) w.key("datagramSize").number(event.datagram_size);
    w.key("id").text(reply.request_id());
    w.key("ipOfAssociatedNic").text(event.nic_ip);
    w.key("results").open('{').key("deviceDetails").open('{');
    // Supplies the members that are not taken from the reply (aiGatewaySettingsActive, hostID and
    // nic_name), so that their keys are present all the same.
    const DeviceDetailsRecord defaults{};
    w.key("aiGatewaySettingsActive").flag(defaults.ai_gateway_settings_active);
    const auto ai = reply.ai_gateway_status();
    w.key("aiGatewayStatus").open('{').key("active").flag(ai.active).key("connectedTo").text(ai.connected_to).close('}');
    w.key("articleNumber").text(reply.article_number());
    w.key("authentication").flag(reply.authentication());
    w.key("capabilities").number(reply.capability());
    w.key("deviceStatus").open('{').key("info");
    const auto info = reply.info_messages();
    // The tree dumps an empty array as [] on one line, whereas open and close would put a line
    // break between the brackets. The next key still gets its comma, because key("info") has
    // cleared first_.
    if (info.empty()) {
        out += "[]";
    } else {
        w.open('[');
        for (const auto& line : info) w.element().text(line);
        w.close(']');
    }
    w.key("state").text(DeviceAdministrationFbbApi::EnumNameDeviceState(reply.state()));
    w.key("value").number(reply.status_value()).close('}');
    w.key("deviceType").text(reply.device_type());
    w.key("deviceUrl").text(reply.device_url());
    w.key("firmwareVersion").text(reply.device_firmware());
    w.key("hardwareVersion").text(reply.hardware_version());
    w.key("hostID").text(defaults.host_id);
    w.key("mac").text(reply.mac());
    w.key("manufactureDate").text(reply.manufacture_date());
    w.key("manufacturer").text(reply.manufacturer());
    w.key("network").open('{');
    w.key("gateway").text(reply.gateway());
    w.key("ip").text(reply.ip());
    w.key("mask").text(reply.mask());
    w.key("method").text(network_method_name(reply.network_method()));
    w.key("nic_name").text(defaults.network.nic_name);
    w.close('}');
    w.key("serialNumber").text(reply.serial_number());
    w.key("userDefinedName").text(reply.user_defined_name());
    // Closes deviceDetails, results and the outer object, in that order.
    w.close('}').close('}').close('}');
    return out;
}

}  // namespace

Json reply_envelope_to_json(const ReplyEnvelope& envelope) {
    // nlohmann reads a list made up of pairs that start with a string as an object, not as an
    // array.
    return Json{{"id", envelope.id}, {"action", envelope.action}, {"results", envelope.results}};
}

std::string_view operation_result_name(sdk::system::operation_result result) noexcept {
    // The range is tested on the plain number before the cast: 8 is still named, 9 gives an empty
    // text.
    const auto value = static_cast<std::int32_t>(result);
    if (value < static_cast<std::int32_t>(OperationResult::Unknown) ||
        value > static_cast<std::int32_t>(OperationResult::ReservedIp))
        return "";
    // The qualifier selects the service's function for its own enum, not this one for the
    // library's.
    return discovery::operation_result_name(static_cast<OperationResult>(value));
}

Json configuration_response_to_json(const ds::configuration_response& reply) {
    return device_reply_to_json(reply, "configuration");
}

Json localize_response_to_json(const ds::localize_response& reply) { return device_reply_to_json(reply, "localize"); }

Json network_to_json(const NetworkDetails& network) {
    return Json{{"nic_name", network.nic_name},
                {"ip", network.ip},
                {"mask", network.mask},
                {"gateway", network.gateway},
                {"method", network.method}};
}

Json ai_gateway_status_to_json(const sdk::messages::ai_gateway_status& status) {
    return Json{{"active", status.active}, {"connectedTo", status.connected_to}};
}

// Lays down the full set of deviceDetails keys; discovery_response_to_json starts from a default
// record and writes the reply's values over it.
Json device_details_to_json(const DeviceDetailsRecord& d) {
    return Json{
        {"mac", d.mac},
        {"hardwareVersion", d.hardware_version},
        {"deviceType", d.device_type},
        {"deviceUrl", d.device_url},
        {"serialNumber", d.serial_number},
        {"articleNumber", d.article_number},
        {"firmwareVersion", d.firmware_version},
        {"userDefinedName", d.user_defined_name},
        {"manufactureDate", d.manufacture_date},
        {"manufacturer", d.manufacturer},
        {"hostID", d.host_id},
        {"authentication", d.authentication},
        {"capabilities", d.capabilities},
        {"network", network_to_json(d.network)},
        {"deviceStatus",
         Json{{"value", d.device_status.value}, {"state", d.device_status.state}, {"info", d.device_status.info}}},
        {"aiGatewayStatus", ai_gateway_status_to_json(d.ai_gateway_status)},
        {"aiGatewaySettingsActive", d.ai_gateway_settings_active},
    };
}

Json discovery_response_to_json(const ds::discovery_response& reply) {
    auto object = reply_envelope_to_json(ReplyEnvelope{});
    object["id"] = reply.request_id();

    auto details = device_details_to_json(DeviceDetailsRecord{});
    // The keys must match those of device_details_to_json exactly: operator[] adds an unknown key
    // silently and would leave the default under the right one.
    details["mac"] = reply.mac();
    details["hardwareVersion"] = reply.hardware_version();
    details["deviceType"] = reply.device_type();
    details["deviceUrl"] = reply.device_url();
    details["serialNumber"] = reply.serial_number();
    details["articleNumber"] = reply.article_number();
    details["firmwareVersion"] = reply.device_firmware();
    details["userDefinedName"] = reply.user_defined_name();
    details["manufacturer"] = reply.manufacturer();
    details["manufactureDate"] = reply.manufacture_date();
    details["capabilities"] = reply.capability();
    // This reference and status below point into details, so neither may be used once details has
    // been moved from.
    auto& network = details["network"];
    network["ip"] = reply.ip();
    network["mask"] = reply.mask();
    network["gateway"] = reply.gateway();
    network["method"] = network_method_name(reply.network_method());
    auto& status = details["deviceStatus"];
    status["state"] = DeviceAdministrationFbbApi::EnumNameDeviceState(reply.state());
    status["value"] = reply.status_value();
    status["info"] = reply.info_messages();
    details["authentication"] = reply.authentication();
    details["aiGatewayStatus"] = ai_gateway_status_to_json(reply.ai_gateway_status());

    object["results"]["deviceDetails"] = std::move(details);
    return object;
}

std::optional<std::string> event_to_json(const ds::event_with_metadata& event) {
    // An event without a message is treated like an unhandled kind.
    if (!event.message) return std::nullopt;
    Json object;
    switch (event.message->type_of_service()) {
        case sdk::system::event_type::DISCOVERY_RESPONSE:
            // Returns at once, since this text already holds the card's address and the datagram
            // size. The cast to a reference throws std::bad_cast if the object's class does not
            // fit its declared type.
            return discovery_event_text(dynamic_cast<const ds::discovery_response&>(*event.message), event);
        case sdk::system::event_type::CONFIGURATION_RESPONSE:
            object = configuration_response_to_json(dynamic_cast<const ds::configuration_response&>(*event.message));
            break;
        case sdk::system::event_type::LOCALIZE_RESPONSE:
            object = localize_response_to_json(dynamic_cast<const ds::localize_response&>(*event.message));
            break;
        default:
            // The event is still used up: poll_device_protocol reports it as taken, with an empty
            // text.
            return std::nullopt;
    }
    // Added here because the receiving card is known to the event, not to the reply that the
    // conversion functions get.
    object["ipOfAssociatedNic"] = event.nic_ip;
    // What a device's reply takes on the wire: a rename must not make it pass the datagram limit.
    if (event.message->type_of_service() == sdk::system::event_type::DISCOVERY_RESPONSE && event.datagram_size > 0)
        object["datagramSize"] = event.datagram_size;
    return object.dump(4, ' ', /*ensure_ascii=*/false, Json::error_handler_t::strict);
}

}  // namespace kestrino::service::discovery::bridge
