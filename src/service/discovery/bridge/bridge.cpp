/*
 * Carries calls to the discovery library and turns its exceptions into plain results.
 * create_device_protocol makes the object, the poll and send functions work on the reference they
 * are given, and ProtocolDeleter ends it. A received event goes through event_to_json and reaches
 * the caller's buffer by way of write_cut, which also empties that buffer on a failure. Nothing
 * here takes a lock; DeviceProtocol holds its protocol mutex around its polls and sends.
 */
#include "service/discovery/bridge/bridge.hpp"

#include "service/discovery/bridge/event_json.hpp"

#include <devscout/device_protocol.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iostream>
#include <string_view>

namespace kestrino::service::discovery::bridge {

namespace {

// Copies the text zero-terminated and zeroes the rest; a text that does not fit is cut.
void write_cut(std::span<char> buffer, std::string_view text) noexcept {
    if (buffer.empty()) return;
    // One byte is kept for the terminator: a text of 8 characters in a buffer of 8 leaves 7
    // characters and a zero.
    const auto n = std::min(text.size(), buffer.size() - 1);
    // An empty view may carry a null data pointer, which memcpy must not be given even for a
    // length of 0.
    if (n > 0) std::memcpy(buffer.data(), text.data(), n);
    std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(n), buffer.end(), '\0');
}

}  // namespace

// The delete stands here because the header only declares the class, and its destructor can run
// only where the full type is known.
void ProtocolDeleter::operator()(ds::idevice_protocol* protocol) const noexcept { delete protocol; }

ProtocolPtr create_device_protocol(OperatingMode mode, std::span<const FfiNetworkCardInfo> cards,
                                   std::span<char> error) noexcept {
    try {
        std::vector<ds::network_card_info> library_cards;
        library_cards.reserve(cards.size());
        for (const auto& card : cards) library_cards.push_back(ds::network_card_info{card.ip, card.mask, card.mac});
        auto created = ds::device_protocol::instance(static_cast<ds::device_protocol::operating_mode>(mode),
                                                     std::move(library_cards));
        // Ownership moves from the library's smart pointer to one with our deleter; nothing may
        // throw between the two.
        return ProtocolPtr{created.release()};
    } catch (const ds::protocol_exception& e) {
        // Building the error text can itself throw, and an exception that left this noexcept
        // function would end the program.
        try {
            std::cout << "Exception: " << e.what() << std::endl;
            write_cut(error, e.ip() + ":" + std::to_string(e.port()));
        } catch (...) {
            write_cut(error, {});
        }
    } catch (...) {
        write_cut(error, {});
    }
    return nullptr;
}

bool poll_device_protocol(ds::idevice_protocol& protocol, std::span<char> buffer, int wait_ms) noexcept {
    // Remembers that an event has left the queue. If its rendering throws afterwards, the result
    // is still true with an empty text, so a caller that drains the queue goes on; a failure of
    // get_next_event itself gives false and ends the batch.
    bool taken = false;
    try {
        auto event = protocol.get_next_event(wait_ms);
        if (!event) return false;
        taken = true;
        auto text = event_to_json(*event);
        if (!text) {
            std::cout << "Unsupported protocol event received" << std::endl;
            write_cut(buffer, {});
            return true;
        }
        // Never handed over cut short: a text that does not fit whole is dropped.
        write_cut(buffer, text->size() < buffer.size() ? std::string_view{*text} : std::string_view{});
    } catch (...) {
        write_cut(buffer, {});
    }
    return taken;
}

std::int32_t send_discovery_request(const ds::idevice_protocol& protocol) noexcept {
    try {
        return protocol.send_discovery_request();
    } catch (...) {
        return -1;
    }
}

void send_configuration_request(const ds::idevice_protocol& protocol, const std::string& article_number,
                                const std::string& serial_number, const std::string& ip, const std::string& mask,
                                const std::string& gateway, const std::string& user_defined_name,
                                std::int8_t network_method, const std::string& username,
                                const std::string& password, const std::string& request_id,
                                std::int32_t& sent) noexcept {
    try {
        const auto method = static_cast<sdk::system::network_method_type>(network_method);
        sent = protocol.send_configuration_request(article_number, serial_number, ip, mask, gateway,
                                                   user_defined_name, method, username, password, request_id);
    } catch (...) {
        // Overwrites whatever the caller had in sent, so an old count cannot pass for this
        // request's.
        sent = -1;
    }
}

void send_localize_request(const ds::idevice_protocol& protocol, const std::string& article_number,
                           const std::string& serial_number, const std::string& username,
                           const std::string& password, const std::string& request_id, std::int32_t& sent) noexcept {
    try {
        sent = protocol.send_localize_request(article_number, serial_number, username, password, request_id);
    } catch (...) {
        sent = -1;
    }
}

std::optional<std::size_t> configuration_request_length(const std::string& article_number,
                                                        const std::string& serial_number, const std::string& ip,
                                                        const std::string& mask, const std::string& gateway,
                                                        const std::string& user_defined_name,
                                                        std::int8_t network_method, const std::string& username,
                                                        const std::string& password,
                                                        const std::string& request_id) noexcept {
    try {
        const auto method = static_cast<sdk::system::network_method_type>(network_method);
        // A static function of the library: it needs no protocol object, and so no bound socket.
        return ds::device_protocol::configuration_request_length(article_number, serial_number, ip, mask, gateway,
                                                                 user_defined_name, method, username, password,
                                                                 request_id);
    } catch (...) {
        return std::nullopt;
    }
}

std::uint64_t take_dropped_events(ds::idevice_protocol& protocol) noexcept {
    try {
        return protocol.take_dropped_events();
    } catch (...) {
        return 0;
    }
}

// The header repeats the limit so that its users need not include the library; the build stops if
// the two numbers part.
static_assert(kMaxDatagramSize == ds::device_protocol::max_datagram_size);

// All bits of the flag must be there: mask 5 has flag 4 but not flag 6, of which only bit 4 is
// set. A flag of 0 is true for every mask.
bool has_capability(std::uint32_t mask, std::uint32_t flag) noexcept { return (mask & flag) == flag; }

}  // namespace kestrino::service::discovery::bridge
