/*
 * Turns the JSON text of discovery and device replies into typed records. The strict way parses
 * the text to a tree, picks the known keys out of each object by index and passes most fields
 * through take, where one shared status keeps the first failure. The plain way, PlainReply, walks
 * the text once and writes straight into the caller's record. read_discovery_response tries the
 * plain way first and falls back to parse_discovery_response, so whatever the plain way accepts
 * must come out as the strict way would read it. Device replies are read through the tree only.
 */
#include "service/discovery/event_messages.hpp"

#include "service/device/ipv4_text.hpp"
#include "util/json_cursor.hpp"
#include "util/strict_json.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

namespace kestrino::service::discovery {

namespace {

namespace sj = util::strict_json;
using Json = sj::Json;
using util::Error;
using util::Result;

// Ordered by enum value plus one, because OperationResult starts at -1: index 0 is Unknown and
// index 9 is ReservedIp (8). The two lookup functions below rely on this order, so a new result
// needs its name at the matching place.
constexpr std::array<std::string_view, 10> kResultNames{
    "UNKNOWN", "ACCEPTED", "ERROR", "BUSY", "NOT_SUPPORTED",
    "INVALID_NETWORK_CONFIG", "INVALID_USER_NAME", "NOT_AUTHORIZED", "INVALID_RIGHTS", "RESERVED_IP"};

// Where a value sits, as error messages name it ("results.deviceDetails.mac"). Written out only
// for a message: a reply read without fault formats nothing.
struct Where {
    // Both parts are views, so the strings behind them must outlive the read call that gets this
    // Where. An empty key means that base is already the whole path.
    std::string_view base;
    std::string_view key = {};
    std::string text() const { return key.empty() ? std::string{base} : fmt::format("{}.{}", base, key); }
};

// Builds an owned path for the nested record readers, which take a view. Passed as a temporary, it
// lives until the called reader has returned.
std::string at(std::string_view where, std::string_view key) { return fmt::format("{}.{}", where, key); }

// Objects only: the readers accept no array form of a record.
template <std::size_t N>
Result<std::array<const Json*, N>> fields_of(const Json& value, const std::array<std::string_view, N>& keys,
                                             sj::Absent absent, std::string_view where) {
    // The result holds one pointer per key, at the key's own index, into the tree under `value`,
    // so that tree must stay alive while the fields are read. With Absent::Default a missing key
    // comes back as nullptr, which the caller must check before dereferencing.
    return sj::record_fields(value, keys, absent, where, sj::ArrayForm::Refuse);
}

Result<std::string> read_text(const Json& value, const Where& where) {
    // The path is not formatted on this branch; where.text() runs only once the value turns out
    // not to be a string.
    if (value.is_string()) return Result<std::string>{boost::system::in_place_value, value.get_ref<const std::string&>()};
    return sj::read_string(value, where.text());
}

Result<bool> read_flag(const Json& value, const Where& where) {
    if (value.is_boolean()) return value.get<bool>();
    return sj::read_bool(value, where.text());
}

Result<std::uint32_t> read_u32(const Json& value, const Where& where) {
    constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
    // The range is checked at 64 bits before narrowing: 4294967296 would otherwise become 0 in the
    // cast.
    if (value.is_number_unsigned() && value.get<std::uint64_t>() <= kMax)
        return static_cast<std::uint32_t>(value.get<std::uint64_t>());
    // Everything else goes to the shared reader with the same upper bound, which also words the
    // refusal.
    auto number = sj::read_unsigned(value, kMax, where.text());
    if (!number) return std::move(number.error());
    return static_cast<std::uint32_t>(*number);
}

Result<Ipv4> read_ipv4(const Json& value, const Where& where) {
    if (!value.is_string()) return sj::invalid_type(value, "an IPv4 address", where.text());
    const auto& text = value.get_ref<const std::string&>();
    auto ip = device::parse_ipv4_text(text);
    // Dumping the text as JSON quotes and escapes it, so control characters or quotes in a reply
    // cannot break up the message.
    if (!ip) return Error{fmt::format("{}: invalid IPv4 address: {}", where.text(), Json(text).dump())};
    return *ip;
}

Result<std::vector<std::string>> read_strings(const Json& value, const Where& where) {
    if (!value.is_array()) return sj::invalid_type(value, "an array of strings", where.text());
    std::vector<std::string> texts;
    texts.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (!value[i].is_string()) {
            // Called for its error only, as the element is already known not to be a string. The
            // index joins the path, for example "results.deviceDetails.deviceStatus.info[2]".
            auto refused = sj::read_string(value[i], fmt::format("{}[{}]", where.text(), i));
            return std::move(refused.error());
        }
        texts.push_back(value[i].get_ref<const std::string&>());
    }
    return texts;
}

Result<NetworkMethod> read_method(const Json& value, const Where& where) {
    if (!value.is_string()) return sj::invalid_type(value, "a network method name", where.text());
    const auto& name = value.get_ref<const std::string&>();
    // The names come from the device module, and the error below lists that module's whole name
    // table, so a method added there needs no change here.
    if (auto method = device::network_method_from_name(name)) return *method;
    return Error{fmt::format("{}: unknown variant {}, expected one of {}", where.text(), Json(name).dump(),
                             fmt::join(device::kNetworkMethodNames, ", "))};
}

// null is none; otherwise one of the ten names.
Result<std::optional<OperationResult>> read_optional_result(const Json* value, std::string_view where) {
    // nullptr stands for a missing key and is_null for an explicit null; both give an empty
    // optional, not OperationResult::Unknown, which has to be sent as "UNKNOWN".
    if (value == nullptr || value->is_null()) return std::optional<OperationResult>{};
    if (!value->is_string()) return sj::invalid_type(*value, "an operation result name", where);
    const auto& name = value->get_ref<const std::string&>();
    auto result = operation_result_from_name(name);
    if (!result) return Error{fmt::format("{}: unknown variant {}", where, Json(name).dump())};
    return std::optional<OperationResult>{*result};
}

// Reads the field into `target`; the first failure stops the record.
template <class T, class Read>
bool take(Result<void>& status, const Json* field, T& target, Read read) {
    // Once a field has failed, the later calls do nothing, so callers can list their fields in a
    // row and test `status` once at the end. `field` is dereferenced without a check, so an
    // optional field must be tested for nullptr before it is passed in.
    if (!status) return false;
    auto value = read(*field);
    if (!value) {
        // `target` keeps its old value when the read fails; only `status` changes.
        status = std::move(value.error());
        return false;
    }
    target = std::move(*value);
    return true;
}

Result<Network> read_network(const Json& value, std::string_view where) {
    // The position of each key here is its index in `f` below, so the two must be changed
    // together. The strict readers also report faults in this order, not in the order of the text:
    // with both ip and mask invalid, the error names ip.
    static constexpr std::array<std::string_view, 5> kKeys{"gateway", "ip", "mask", "method", "nic_name"};
    auto fields = fields_of(value, kKeys, sj::Absent::Error, where);
    if (!fields) return std::move(fields.error());
    const auto& f = *fields;
    Network network;
    Result<void> status;
    take(status, f[0], network.gateway, [&](const Json& v) { return read_ipv4(v, {where, "gateway"}); });
    take(status, f[1], network.ip, [&](const Json& v) { return read_ipv4(v, {where, "ip"}); });
    take(status, f[2], network.mask, [&](const Json& v) { return read_ipv4(v, {where, "mask"}); });
    take(status, f[3], network.method, [&](const Json& v) { return read_method(v, {where, "method"}); });
    take(status, f[4], network.nic_name, [&](const Json& v) { return read_text(v, {where, "nic_name"}); });
    if (!status) return std::move(status.error());
    return network;
}

Result<DeviceStatus> read_device_status(const Json& value, std::string_view where) {
    static constexpr std::array<std::string_view, 3> kKeys{"info", "state", "value"};
    auto fields = fields_of(value, kKeys, sj::Absent::Error, where);
    if (!fields) return std::move(fields.error());
    const auto& f = *fields;
    // The record being filled; `status` below is the outcome that the take calls share.
    DeviceStatus status_record;
    Result<void> status;
    take(status, f[0], status_record.info, [&](const Json& v) { return read_strings(v, {where, "info"}); });
    take(status, f[1], status_record.state, [&](const Json& v) { return read_text(v, {where, "state"}); });
    take(status, f[2], status_record.value, [&](const Json& v) { return read_u32(v, {where, "value"}); });
    if (!status) return std::move(status.error());
    return status_record;
}

Result<std::optional<AiGatewayStatus>> read_ai_gateway_status(const Json* value, std::string_view where) {
    // The whole member may be missing or null, but once it is an object, both of its keys are
    // required.
    if (value == nullptr || value->is_null()) return std::optional<AiGatewayStatus>{};
    static constexpr std::array<std::string_view, 2> kKeys{"active", "connectedTo"};
    auto fields = fields_of(*value, kKeys, sj::Absent::Error, where);
    if (!fields) return std::move(fields.error());
    AiGatewayStatus ai;
    auto active = read_flag(*(*fields)[0], {where, "active"});
    if (!active) return std::move(active.error());
    ai.active = *active;
    const Json& connected = *(*fields)[1];
    // null and "" both mean no connection and leave connected_to empty. Any other value must be an
    // address: a number goes to read_ipv4 too and is refused there as the wrong type.
    if (!connected.is_null() && !(connected.is_string() && connected.get_ref<const std::string&>().empty())) {
        auto ip = read_ipv4(connected, {where, "connectedTo"});
        if (!ip) return std::move(ip.error());
        ai.connected_to = *ip;
    }
    return std::optional<AiGatewayStatus>{std::move(ai)};
}

Result<DeviceDetails> read_device_details(const Json& value, std::string_view where) {
    static constexpr std::array<std::string_view, 16> kKeys{
        "aiGatewayStatus", "articleNumber",   "authentication",  "capabilities", "deviceStatus", "deviceType",
        "deviceUrl",       "firmwareVersion", "hardwareVersion", "hostID",       "mac",          "manufactureDate",
        "manufacturer",    "network",         "serialNumber",    "userDefinedName"};
    // aiGatewayStatus is the one optional member: read with absent defaults, then check the rest.
    auto fields = fields_of(value, kKeys, sj::Absent::Default, where);
    if (!fields) return std::move(fields.error());
    const auto& f = *fields;
    // Starts at 1 to pass over aiGatewayStatus at index 0. After this loop f[1] to f[15] are not
    // null, which the take calls below depend on.
    for (std::size_t i = 1; i < kKeys.size(); ++i) {
        if (f[i] == nullptr) return Error{fmt::format("{}: missing field `{}`", where, kKeys[i])};
    }
    DeviceDetails d;
    // Read outside take because f[0] may be nullptr, which take would dereference. It comes first,
    // so a fault in it is reported before one in any other member.
    auto ai = read_ai_gateway_status(f[0], at(where, "aiGatewayStatus"));
    if (!ai) return std::move(ai.error());
    d.ai_gateway_status = std::move(*ai);

    auto text = [&](std::size_t i) {
        // Makes a text reader for key i. The index is captured by value because the returned
        // reader outlives this call's parameter, while `where` stays valid for the whole of
        // read_device_details.
        return [&, i](const Json& v) { return read_text(v, {where, kKeys[i]}); };
    };
    Result<void> status;
    take(status, f[1], d.article_number, text(1));
    take(status, f[2], d.authentication, [&](const Json& v) { return read_flag(v, {where, kKeys[2]}); });
    take(status, f[3], d.capabilities, [&](const Json& v) { return read_u32(v, {where, kKeys[3]}); });
    take(status, f[4], d.device_status, [&](const Json& v) { return read_device_status(v, at(where, kKeys[4])); });
    take(status, f[5], d.device_type, text(5));
    take(status, f[6], d.device_url, text(6));
    take(status, f[7], d.firmware_version, text(7));
    take(status, f[8], d.hardware_version, text(8));
    take(status, f[9], d.host_id, text(9));
    take(status, f[10], d.mac, text(10));
    take(status, f[11], d.manufacture_date, text(11));
    take(status, f[12], d.manufacturer, text(12));
    take(status, f[13], d.network, [&](const Json& v) { return read_network(v, at(where, kKeys[13])); });
    take(status, f[14], d.serial_number, text(14));
    take(status, f[15], d.user_defined_name, text(15));
    if (!status) return std::move(status.error());
    return d;
}

// The one-pass reading of a discovery reply's text. It reads what the strict reader reads, or
// gives up (false) wherever the text leaves the plain forms or the reply has a fault, leaving
// both the text's reading and the fault's wording to the strict reader.
class PlainReply {
public:
    // Keeps a reference and fills `reply` in place, so its strings can reuse their storage. The
    // price is that a read that gives up halfway leaves the record partly overwritten.
    PlainReply(std::string_view text, DiscoveryResponse& reply) : in_{text}, reply_{reply} {}

    bool read() {
        static constexpr std::array<std::string_view, 5> kKeys{"action", "id", "results", "ipOfAssociatedNic",
                                                               "datagramSize"};
        // Tells whether this text gave a valid datagramSize. The record may still hold the size of
        // an earlier reply, so absence has to be noted and acted on.
        bool has_size = false;
        // Bit i of the mask marks key i as required: 0b01111 covers action to ipOfAssociatedNic
        // and leaves datagramSize, bit 4, optional. The same scheme is used in the calls below.
        const bool whole = in_.members(kKeys, 0b01111, [&](std::size_t i) {
            switch (i) {
                case 0: return in_.string(reply_.action);
                case 1: return in_.string(reply_.id);
                case 2: return results();
                case 3: return ipv4(reply_.ip_of_associated_nic);
                default: {
                    std::uint32_t size = 0;
                    has_size = u32(size);
                    // Stored even when u32 fails, which leaves 0 here; has_size is then false and
                    // the reset after the walk removes it.
                    reply_.datagram_size = size;
                    return has_size;
                }
            }
        });
        // Without this, a reply that names no size, read into a record that last held 512, would
        // still report 512.
        if (!has_size) reply_.datagram_size.reset();
        // Text left over after the object also counts as a failure, which hands the whole text to
        // the strict reader.
        return whole && in_.at_end();
    }

private:
    bool results() {
        static constexpr std::array<std::string_view, 1> kKeys{"deviceDetails"};
        return in_.members(kKeys, 0b1, [&](std::size_t) { return details(); });
    }

    bool details() {
        // Must keep the same order as the cases in the switch below and name the same keys as
        // read_device_details, or the two ways of reading would differ.
        static constexpr std::array<std::string_view, 16> kKeys{
            "aiGatewayStatus", "articleNumber",   "authentication",  "capabilities", "deviceStatus", "deviceType",
            "deviceUrl",       "firmwareVersion", "hardwareVersion", "hostID",       "mac",          "manufactureDate",
            "manufacturer",    "network",         "serialNumber",    "userDefinedName"};
        auto& d = reply_.results.device_details;
        // Cleared up front because the key may be missing, and the walk would then never touch it.
        // The other fields are required, so a successful walk overwrites them.
        d.ai_gateway_status.reset();
        // 0xFFFE sets bits 1 to 15 and leaves bit 0 clear, so all keys but aiGatewayStatus are
        // required.
        return in_.members(kKeys, 0xFFFE, [&](std::size_t i) {
            switch (i) {
                case 0: return ai_gateway_status(d.ai_gateway_status);
                case 1: return in_.string(d.article_number);
                case 2: return in_.boolean(d.authentication);
                case 3: return u32(d.capabilities);
                case 4: return device_status(d.device_status);
                case 5: return in_.string(d.device_type);
                case 6: return in_.string(d.device_url);
                case 7: return in_.string(d.firmware_version);
                case 8: return in_.string(d.hardware_version);
                case 9: return in_.string(d.host_id);
                case 10: return in_.string(d.mac);
                case 11: return in_.string(d.manufacture_date);
                case 12: return in_.string(d.manufacturer);
                case 13: return network(d.network);
                case 14: return in_.string(d.serial_number);
                default: return in_.string(d.user_defined_name);
            }
        });
    }

    bool ai_gateway_status(std::optional<AiGatewayStatus>& status) {
        if (in_.null()) {
            status.reset();
            return true;
        }
        static constexpr std::array<std::string_view, 2> kKeys{"active", "connectedTo"};
        // Starts from a fresh value, so nothing of an earlier gateway status carries over.
        auto& ai = status.emplace();
        return in_.members(kKeys, 0b11, [&](std::size_t i) {
            if (i == 0) return in_.boolean(ai.active);
            ai.connected_to.reset();
            if (in_.null()) return true;
            if (!in_.string(text_)) return false;
            // The empty text means no connection, as in read_ai_gateway_status. A text that is
            // neither empty nor an address fails the plain reading, and the strict reader then
            // words the error.
            if (text_.empty()) return true;
            const auto ip = device::parse_ipv4_text(text_);
            if (ip) ai.connected_to = *ip;
            return ip.has_value();
        });
    }

    bool device_status(DeviceStatus& status) {
        static constexpr std::array<std::string_view, 3> kKeys{"info", "state", "value"};
        return in_.members(kKeys, 0b111, [&](std::size_t i) {
            switch (i) {
                case 0: return strings(status.info);
                case 1: return in_.string(status.state);
                default: return u32(status.value);
            }
        });
    }

    bool network(Network& network) {
        static constexpr std::array<std::string_view, 5> kKeys{"gateway", "ip", "mask", "method", "nic_name"};
        return in_.members(kKeys, 0b11111, [&](std::size_t i) {
            switch (i) {
                case 0: return ipv4(network.gateway);
                case 1: return ipv4(network.ip);
                case 2: return ipv4(network.mask);
                case 3: return method(network.method);
                default: return in_.string(network.nic_name);
            }
        });
    }

    bool strings(std::vector<std::string>& texts) {
        if (!in_.begin_array()) return false;
        std::size_t n = 0;
        while (in_.next_element()) {
            // Existing elements are overwritten to keep their buffers, and the list grows only
            // past its old length. With three old texts and two new ones, the first two are
            // rewritten and the resize below drops the third.
            if (n == texts.size()) texts.emplace_back();
            if (!in_.string(texts[n])) return false;
            ++n;
        }
        texts.resize(n);
        // next_element returns false both at the end of the array and on a fault, so the cursor
        // has to be asked which one ended the loop.
        return !in_.failed();
    }

    bool u32(std::uint32_t& out) {
        std::uint64_t value = 0;
        // A number past 32 bits is refused here instead of wrapping, and `out` stays as it was.
        if (!in_.unsigned_integer(value) || value > std::numeric_limits<std::uint32_t>::max()) return false;
        out = static_cast<std::uint32_t>(value);
        return true;
    }

    bool ipv4(Ipv4& out) {
        // Goes through the shared text_, so the address has to be parsed before the next string is
        // read into it.
        if (!in_.string(text_)) return false;
        const auto ip = device::parse_ipv4_text(text_);
        if (ip) out = *ip;
        return ip.has_value();
    }

    bool method(NetworkMethod& out) {
        if (!in_.string(text_)) return false;
        const auto method = device::network_method_from_name(text_);
        if (method) out = *method;
        return method.has_value();
    }

    // The one read position that all the methods share. Each call moves it on, so values are taken
    // in the order of the text, whatever the order of the key tables.
    util::JsonCursor in_;
    DiscoveryResponse& reply_;
    // Scratch for texts that are converted and not stored, namely addresses and method names; kept
    // as a member so that its buffer is reused within one reply.
    std::string text_;
};

}  // namespace

std::string_view operation_result_name(OperationResult result) noexcept {
    // Shifts the enum, which starts at -1, to a table index: Busy (2) gives 3, "BUSY". The index
    // is signed so that a value below -1 shows as negative; a value outside the enum, such as 9,
    // gives index 10 and the empty text.
    const auto index = static_cast<int>(result) + 1;
    if (index < 0 || index >= static_cast<int>(kResultNames.size())) return "";
    return kResultNames[static_cast<std::size_t>(index)];
}

std::optional<OperationResult> operation_result_from_name(std::string_view name) noexcept {
    for (std::size_t i = 0; i < kResultNames.size(); ++i) {
        // The reverse shift: "BUSY" is found at index 3 and gives 2, Busy. The match is exact, so
        // "busy" finds nothing.
        if (kResultNames[i] == name) return static_cast<OperationResult>(static_cast<int>(i) - 1);
    }
    return std::nullopt;
}

util::Result<DiscoveryResponse> parse_discovery_response(std::string_view text) {
    // The tree must live to the end of the function, since the field pointers below point into it.
    auto tree = sj::parse_tree(text);
    if (!tree) return std::move(tree.error());
    static constexpr std::array<std::string_view, 5> kKeys{"action", "id", "results", "ipOfAssociatedNic",
                                                           "datagramSize"};
    // datagramSize is the one optional member.
    auto fields = fields_of(*tree, kKeys, sj::Absent::Default, "DiscoveryResponse");
    if (!fields) return std::move(fields.error());
    const auto& f = *fields;
    // The bound i + 1 stops before the last key, so indices 0 to 3 are checked and datagramSize
    // may be missing. A new optional key would have to go at the end, with the bound changed.
    for (std::size_t i = 0; i + 1 < kKeys.size(); ++i) {
        if (f[i] == nullptr) return sj::detail::missing_field("DiscoveryResponse", kKeys[i]);
    }
    DiscoveryResponse reply;
    Result<void> status;
    take(status, f[0], reply.action, [](const Json& v) { return read_text(v, {"action"}); });
    take(status, f[1], reply.id, [](const Json& v) { return read_text(v, {"id"}); });
    // The return type is spelled out because the branches return errors and a Results, from which
    // no single type could be deduced.
    take(status, f[2], reply.results, [](const Json& v) -> Result<Results> {
        static constexpr std::array<std::string_view, 1> kResultKeys{"deviceDetails"};
        auto inner = fields_of(v, kResultKeys, sj::Absent::Error, "results");
        if (!inner) return std::move(inner.error());
        auto details = read_device_details(*(*inner)[0], "results.deviceDetails");
        if (!details) return std::move(details.error());
        return Results{std::move(*details)};
    });
    take(status, f[3], reply.ip_of_associated_nic, [](const Json& v) { return read_ipv4(v, {"ipOfAssociatedNic"}); });
    // take dereferences its field, so a missing size must not reach it; datagram_size then stays
    // empty.
    if (f[4] != nullptr) {
        take(status, f[4], reply.datagram_size,
             [](const Json& v) -> Result<std::optional<std::uint32_t>> {
                 auto size = read_u32(v, {"datagramSize"});
                 if (!size) return std::move(size.error());
                 // Wrapped in an optional so that the type read is the type of the target, as take
                 // moves the one into the other.
                 return std::optional<std::uint32_t>{*size};
             });
    }
    if (!status) return std::move(status.error());
    return reply;
}

bool read_discovery_response(std::string_view text, DiscoveryResponse& reply) {
    // On success the caller's strings have been refilled in place. On failure nothing in `reply`
    // can be relied on, so the strict reader starts again from the beginning of the text.
    if (PlainReply{text, reply}.read()) return true;
    auto parsed = parse_discovery_response(text);
    if (!parsed) return false;
    // Replaces the whole record, including any fields the plain reading had already written. The
    // error text is dropped on failure; a caller that needs it calls parse_discovery_response.
    reply = std::move(*parsed);
    return true;
}

util::Result<DeviceResponse> parse_device_response(std::string_view text) {
    auto tree = sj::parse_tree(text);
    if (!tree) return std::move(tree.error());
    static constexpr std::array<std::string_view, 6> kKeys{"action", "articleNumber", "serialNumber",
                                                           "id",     "results",       "ipOfAssociatedNic"};
    // All six outer keys are required, so every pointer in `f` can go to take without a check.
    auto fields = fields_of(*tree, kKeys, sj::Absent::Error, "DeviceResponse");
    if (!fields) return std::move(fields.error());
    const auto& f = *fields;
    DeviceResponse reply;
    Result<void> status;
    take(status, f[0], reply.action, [](const Json& v) { return read_text(v, {"action"}); });
    take(status, f[1], reply.article_number, [](const Json& v) { return read_text(v, {"articleNumber"}); });
    take(status, f[2], reply.serial_number, [](const Json& v) { return read_text(v, {"serialNumber"}); });
    take(status, f[3], reply.id, [](const Json& v) { return read_text(v, {"id"}); });
    take(status, f[4], reply.results, [](const Json& v) -> Result<ConfigurationResult> {
        static constexpr std::array<std::string_view, 2> kResultKeys{"configuration", "localize"};
        // Here both keys are optional, so an empty results object is accepted and gives two empty
        // optionals. A name that is present but unknown still fails the whole reply.
        auto inner = fields_of(v, kResultKeys, sj::Absent::Default, "results");
        if (!inner) return std::move(inner.error());
        auto configuration = read_optional_result((*inner)[0], "results.configuration");
        if (!configuration) return std::move(configuration.error());
        auto localize = read_optional_result((*inner)[1], "results.localize");
        if (!localize) return std::move(localize.error());
        return ConfigurationResult{*configuration, *localize};
    });
    take(status, f[5], reply.ip_of_associated_nic, [](const Json& v) { return read_ipv4(v, {"ipOfAssociatedNic"}); });
    if (!status) return std::move(status.error());
    return reply;
}

}  // namespace kestrino::service::discovery
