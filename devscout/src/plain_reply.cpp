/*
 * Reads a discovery reply straight from the text into a discovery_response, with one cursor shared
 * by all steps. read checks the envelope and descends through results and details to the nested
 * sections; at each level the lambda gets the index of a key in kKeys and reads that key's value.
 * A false from any step travels up through the levels, and the entry function turns it into a null
 * pointer. The order of kKeys, the bits of the mask and the case numbers belong together and must
 * change together.
 */
#include "plain_reply.hpp"

#include "address_patterns.hpp"
#include "wire_format.hpp"

#include "util/json_cursor.hpp"

#include <devscout/sdk_constants.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace ds::detail {

namespace {

class PlainReply {
public:
    PlainReply(std::string_view text, discovery_response& reply) : in_{text}, reply_{reply} {}

    // Text left over after the closing brace fails the read too, through at_end.
    bool read() {
        static constexpr std::array<std::string_view, 3> kKeys{"action", "id", "results"};
        return in_.members(kKeys, 0b111, [&](std::size_t i) {
                   switch (i) {
                       case 0: return in_.string(text_) && text_ == action_name(action_type::REPLY);
                       case 1: return text(&discovery_response::set_request_id);
                       default: return results();
                   }
               }) &&
               in_.at_end();
    }

private:
    // A reply section of another kind makes another message: left to the full decoder.
    bool results() {
        static constexpr std::array<std::string_view, 3> kKeys{sdk::keys::DEVICE_DETAILS, sdk::keys::CONFIGURATION,
                                                               sdk::keys::LOCALIZE};
        return in_.members(kKeys, 0b001, [&](std::size_t i) { return i == 0 && details(); });
    }

    bool details() {
        static constexpr std::array<std::string_view, 15> kKeys{
            "aiGatewayStatus", "articleNumber",   "authentication",  "capabilities",    "deviceStatus",
            "deviceType",      "deviceUrl",       "firmwareVersion", "hardwareVersion", "mac",
            "manufactureDate", "manufacturer",    "network",         "serialNumber",    "userDefinedName"};
        // Bit n of the mask stands for kKeys[n]. 0x7FFE has bits 1 to 14 set and leaves out bit 0,
        // aiGatewayStatus, the one key that the full decoder in wire_format.cpp also treats as
        // optional.
        return in_.members(kKeys, 0x7FFE, [&](std::size_t i) {
            switch (i) {
                case 0: return ai_gateway_status();
                case 1: return text(&discovery_response::set_article_number);
                case 2: {
                    bool flag = false;
                    if (!in_.boolean(flag)) return false;
                    reply_.set_authentication(flag);
                    return true;
                }
                case 3: {
                    std::uint64_t mask = 0;
                    // Checked before narrowing: 4294967296 would otherwise turn into 0. The
                    // largest mask taken here is 4294967295.
                    if (!in_.unsigned_integer(mask) || mask > std::numeric_limits<std::uint32_t>::max()) return false;
                    reply_.set_capability(static_cast<std::uint32_t>(mask));
                    return true;
                }
                case 4: return device_status();
                case 5: return text(&discovery_response::set_device_type);
                case 6: return text(&discovery_response::set_device_url);
                case 7: return text(&discovery_response::set_device_firmware);
                case 8: return text(&discovery_response::set_hardware_version);
                case 9: {
                    // set_mac would throw on a bad address. Testing first keeps the failure a
                    // plain false, so the caller gets a null pointer and not an exception.
                    if (!in_.string(text_) || !is_mac_address(text_)) return false;
                    reply_.set_mac(text_);
                    return true;
                }
                case 10: return text(&discovery_response::set_manufacture_date);
                case 11: return text(&discovery_response::set_manufacturer);
                case 12: return network();
                case 13: return text(&discovery_response::set_serial_number);
                default: return text(&discovery_response::set_user_defined_name);
            }
        });
    }

    bool ai_gateway_status() {
        static constexpr std::array<std::string_view, 2> kKeys{"active", "connectedTo"};
        sdk::messages::ai_gateway_status status;
        const bool read = in_.members(kKeys, 0b11, [&](std::size_t i) {
            return i == 0 ? in_.boolean(status.active) : in_.string(status.connected_to);
        });
        // Stored only once the whole section has been read, so a half-read status never reaches
        // the reply.
        if (read) reply_.set_ai_gateway_status(status);
        return read;
    }

    bool device_status() {
        static constexpr std::array<std::string_view, 3> kKeys{"info", "state", "value"};
        return in_.members(kKeys, 0b111, [&](std::size_t i) {
            switch (i) {
                case 0: return info();
                case 1: {
                    if (!in_.string(text_)) return false;
                    // A state name that is not in the table becomes UNKNOWN and does not fail the
                    // read, as in the full decoder.
                    reply_.set_state(device_state_from_name(text_));
                    return true;
                }
                default: {
                    std::uint64_t value = 0;
                    if (!in_.unsigned_integer(value)) return false;
                    reply_.set_status_value(static_cast<std::int64_t>(value));
                    return true;
                }
            }
        });
    }

    // null, one text, or a list of texts.
    bool info() {
        // The reply then keeps an empty message list, the same outcome as for an empty array.
        if (in_.null()) return true;
        if (in_.peek() == '"') {
            if (!in_.string(text_)) return false;
            reply_.append_info_message(text_);
            return true;
        }
        if (!in_.begin_array()) return false;
        while (in_.next_element()) {
            if (!in_.string(text_)) return false;
            reply_.append_info_message(text_);
        }
        // The loop ends at the closing bracket and also at a fault; failed tells the two apart.
        return !in_.failed();
    }

    bool network() {
        static constexpr std::array<std::string_view, 4> kKeys{"gateway", "ip", "mask", "method"};
        return in_.members(kKeys, 0b1111, [&](std::size_t i) {
            // All four values are texts, so one read ahead of the switch serves each case.
            if (!in_.string(text_)) return false;
            switch (i) {
                case 0:
                case 1:
                case 2: {
                    // Tested here for the same reason as the MAC: the address setters throw.
                    if (!is_ipv4_address(text_)) return false;
                    if (i == 0) reply_.set_gateway(text_);
                    if (i == 1) reply_.set_ip(text_);
                    if (i == 2) reply_.set_mask(text_);
                    return true;
                }
                default: {
                    const auto method = network_method_from_name(text_);
                    if (method) reply_.set_network_method(*method);
                    return method.has_value();
                }
            }
        });
    }

    // Reads one text and passes it to the given setter. Meant for setters that take any text;
    // those that check their argument have their own cases above. text_ is reused between fields,
    // so its content lasts only until the next read.
    bool text(void (discovery_response::*set)(const std::string&)) {
        if (!in_.string(text_)) return false;
        (reply_.*set)(text_);
        return true;
    }

    kestrino::util::JsonCursor in_;
    discovery_response& reply_;
    std::string text_;
};

}  // namespace

std::unique_ptr<discovery_response> read_plain_discovery_reply(const char* data, std::size_t size) {
    auto reply = std::make_unique<discovery_response>();
    // On failure the partly filled reply is destroyed here, so the caller never sees it.
    if (!PlainReply{std::string_view{data, size}, *reply}.read()) return nullptr;
    return reply;
}

}  // namespace ds::detail
