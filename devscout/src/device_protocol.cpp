/*
 * Carries protocol messages between one UDP socket per network card and a caller that polls for
 * them. Receive threads only stamp raw datagrams and put them in a bounded queue; `get_next_event`
 * drops the stale ones and decodes the rest on the caller's thread. Sending runs the other way: a
 * message is built, written as JSON and sent once through each card that has an address. One mutex
 * guards the queue and the count of dropped datagrams. The socket handlers point back into the
 * engine, so the sockets have to end before the queue does.
 */
#include <devscout/device_protocol.hpp>

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <utility>

#include <devscout/p7.hpp>
#include <devscout/sdk_constants.hpp>

#include <nlohmann/json.hpp>

#include "credential_cipher.hpp"
#include "decode.hpp"
#include "request_id.hpp"
#include "wire_format.hpp"

namespace ds {

namespace {

// The two sides mirror each other: a client binds 33002 and sends to 33001, a device binds 33001
// and sends to 33002.
constexpr std::uint16_t kDevicePort = 33001;
constexpr std::uint16_t kClientPort = 33002;

// Any mode other than `device_mode` counts as a client, so a mode added later gets the client's
// ports and exclusive bind unless this test changes.
bool is_client(device_protocol::operating_mode mode) { return mode != device_protocol::device_mode; }

std::uint16_t bind_port_of(device_protocol::operating_mode mode) {
    return is_client(mode) ? kClientPort : kDevicePort;
}

std::uint16_t peer_port_of(device_protocol::operating_mode mode) {
    return is_client(mode) ? kDevicePort : kClientPort;
}

// Governs the card's own address only; the broadcast listener beside it binds shared in both
// modes.
bind_flag bind_flag_of(device_protocol::operating_mode mode) {
    return is_client(mode) ? bind_exclusive : bind_shared;
}

std::optional<std::uint32_t> host_order_address(const std::string& dotted) {
    in_addr address{};
    if (::inet_pton(AF_INET, dotted.c_str(), &address) != 1) return std::nullopt;
    return ntohl(address.s_addr);
}

// Whether `target` agrees with the card's address in every bit of the card's mask. A text that
// is not a dotted address is in no subnet.
bool in_card_subnet(const std::string& target, const std::string& card_ip, const std::string& card_mask) {
    const auto target_address = host_order_address(target);
    const auto card_address = host_order_address(card_ip);
    const auto mask = host_order_address(card_mask);
    if (!target_address || !card_address || !mask) return false;
    return (*target_address & *mask) == (*card_address & *mask);
}

// Decided anew for each card, so one target can be addressed directly on the card that shares its
// subnet and be broadcast on the others. An empty or malformed target is broadcast too.
std::string destination_for(const std::string& target_ip, const std::string& card_ip, const std::string& card_mask) {
    if (!target_ip.empty() &&
        (target_ip == sdk::network::LOOPBACK_ADDRESS || in_card_subnet(target_ip, card_ip, card_mask)))
        return target_ip;
    return std::string{sdk::network::BROADCAST_ADDRESS};
}

// Used both to send a request and to measure one, so that the two build it alike. With an empty
// `request_id` each call asks for a new id; a caller that wants the measured and the sent request
// to carry the same id has to pass it in.
configuration_request make_configuration_request(const std::string& article_number, const std::string& serial_number,
                                                 const std::string& ip, const std::string& mask,
                                                 const std::string& gateway, const std::string& user_defined_name,
                                                 const sdk::system::network_method_type& network_method,
                                                 const std::string& username, const std::string& password,
                                                 const std::string& request_id) {
    configuration_request request;
    request.set_request_id(request_id.empty() ? new_request_id() : request_id);
    request.set_article_number(article_number);
    request.set_serial_number(serial_number);
    request.set_ip(ip);
    request.set_mask(mask);
    request.set_gateway(gateway);
    request.set_user_defined_name(user_defined_name);
    request.set_network_method(network_method);
    // Enciphering lengthens the text: a user name of 5 bytes fills one 16-byte block and ends up
    // as 24 Base64 characters plus a line break, 25 in all.
    request.set_username(encrypt_credential(username, sdk::crypto::CREDENTIAL_KEY));
    request.set_password(encrypt_credential(password, sdk::crypto::CREDENTIAL_KEY));
    return request;
}

// One line in a single write, so that lines of several engines do not interleave.
void print_bound(const std::string& ip, std::uint16_t port) {
    std::cout << ("Bind successfully on:" + ip + ":" + std::to_string(port) + "\n") << std::flush;
}

}  // namespace

protocol_exception::protocol_exception(const std::string& ip, unsigned int port)
    : failed_ip{ip}, failed_port{port}, what_text{"Socket bind failed on " + ip + ":" + std::to_string(port)} {}

protocol_exception::~protocol_exception() = default;

// The text is put together in the constructor, because this function must not throw and the
// pointer has to stay valid as long as the exception does.
const char* protocol_exception::what() const noexcept { return what_text.c_str(); }

std::string protocol_exception::ip() const { return failed_ip; }

unsigned int protocol_exception::port() const { return failed_port; }

// Default for implementations that do not count losses.
std::uint64_t idevice_protocol::take_dropped_events() { return 0; }

idevice_protocol::~idevice_protocol() = default;

// The sockets are made here but bound in the constructor, so a port already taken surfaces from
// this call as a `protocol_exception`.
std::unique_ptr<idevice_protocol> device_protocol::instance(operating_mode mode, std::vector<network_card_info> cards) {
    const auto port = bind_port_of(mode);
    auto sockets = std::make_unique<communication_udp_sockets>(
        [port](const network_card_info& card) { return std::make_unique<communication_udp>(card, port); }, cards);
    return std::make_unique<device_protocol>(mode, std::move(sockets));
}

device_protocol::device_protocol(operating_mode mode, std::unique_ptr<communication_udp_sockets> sockets,
                                 std::chrono::milliseconds event_max_age)
    : peer_port{peer_port_of(mode)}, event_max_age{event_max_age}, udp_sockets{std::move(sockets)} {
    // A null set is replaced by an empty one, so the other methods can use `udp_sockets` without a
    // test. Sending then returns -1 and `get_next_event` runs into its timeout.
    if (!udp_sockets)
        udp_sockets = std::make_unique<communication_udp_sockets>(
            [](const network_card_info&) { return nullptr; }, std::vector<network_card_info>{});
    try {
        // All or nothing: the first card that fails ends the loop and the engine is not created,
        // even if earlier cards were bound.
        for (const auto& card : udp_sockets->sockets()) {
            if (card->receive_broadcast_enable() != 0) throw std::runtime_error{"Cannot activate broadcast on socket"};
            if (card->bind(bind_flag_of(mode)) != 0) throw protocol_exception{card->ip_address(), card->port()};
            print_bound(card->ip_address(), card->port());
            // The card's address is copied into the handler, so each datagram carries the address
            // of the card it came in on.
            card->on_datagram_received(
                [this, nic_ip = card->ip_address()](std::string data, std::string sender_ip, std::uint16_t) {
                    handle_datagram(std::move(data), std::move(sender_ip), nic_ip);
                });
        }
    } catch (...) {
        // The cards bound so far already deliver to handle_datagram: stop them while the queue
        // and the signal still exist.
        udp_sockets.reset();
        // The destructor does not run for a constructor that throws, which is why its socket reset
        // is repeated above. The caller still gets the first exception.
        throw;
    }
}

device_protocol::~device_protocol() {
    // No receive thread may run handle_datagram once the queue and the signal start to go.
    udp_sockets.reset();
}

std::unique_ptr<event> device_protocol::decode(const char* data, int length) const {
    return decode_datagram(data, length);
}

// Runs on the receive threads, several at once when there are several cards, so it does no more
// than queue the bytes.
void device_protocol::handle_datagram(std::string data, std::string sender_ip, const std::string& nic_ip) {
    {
        const std::lock_guard lock{events_mutex};
        // A full queue turns away the newcomer and keeps what already waits; the loss is counted
        // and nobody is woken.
        if (events.size() >= event_queue_capacity) {
            ++dropped_events;
            return;
        }
        // The time is taken under the lock, so queue order is also order of arrival. The age check
        // in `get_next_event` relies on that when it looks at the front alone.
        events.push({std::chrono::steady_clock::now(), std::move(data), std::move(sender_ip), nic_ip});
    }
    // Notified after the lock is released, so the woken caller does not run straight into a held
    // mutex.
    events_condition.notify_one();
}

// Reading resets the count, so each loss is reported once. It covers datagrams refused by a full
// queue and those that grew too old, not those that failed to decode.
std::uint64_t device_protocol::take_dropped_events() {
    const std::lock_guard lock{events_mutex};
    return std::exchange(dropped_events, 0);
}

std::shared_ptr<event_with_metadata> device_protocol::get_next_event(int timeout_ms) {
    // A negative timeout counts as 0, which still takes a datagram that is already waiting.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds{std::max(timeout_ms, 0)};
    for (;;) {
        received_datagram next;
        {
            std::unique_lock lock{events_mutex};
            for (;;) {
                const auto now = std::chrono::steady_clock::now();
                // The front is the oldest entry, so the loop can stop at the first one young
                // enough. Under a limit of 500 ms, an age of exactly 500 ms is kept.
                while (!events.empty() && now - events.front().arrived > event_max_age) {
                    events.pop();
                    ++dropped_events;
                }
                if (!events.empty()) break;
                // After a wake-up the outer loop checks the ages again rather than taking the
                // front at once, since time may pass before the lock is regained. The predicate
                // covers spurious wake-ups and entries another caller took first.
                if (!events_condition.wait_until(lock, deadline, [this] { return !events.empty(); })) return nullptr;
            }
            next = std::move(events.front());
            events.pop();
        }
        // Decoded outside the lock, so that the receive threads never wait for it. A datagram
        // that is no message makes no event: the next one is taken, while time is left (a flood
        // of them must not keep the caller here).
        auto message = decode(next.data.data(), static_cast<int>(next.data.size()));
        if (!message) {
            // A null result therefore does not prove the queue empty: with a timeout of 0, one
            // undecodable datagram ends the call even if a good one waits behind it.
            if (std::chrono::steady_clock::now() >= deadline) return nullptr;
            continue;
        }
        // `next.data` was only read by the decoder and is not moved from, so its size is still the
        // number of bytes received.
        return std::make_shared<event_with_metadata>(event_with_metadata{.message = std::move(message),
                                                                         .sender_ip = std::move(next.sender_ip),
                                                                         .nic_ip = std::move(next.nic_ip),
                                                                         .datagram_size = next.data.size()});
    }
}

// Returns the length of one copy of the message, not the sum over the cards, and -1 as soon as one
// card did not take it whole. If two cards get a 180-byte message and the second write fails, the
// result is -1 although the first copy went out. It is also -1 when no card has an address.
template <class Message>
int device_protocol::send_event_on_all_network_interfaces(const Message& message, const std::string& target_ip) const {
    bool all_sent = true;
    int length = -1;
    for (const auto& card : udp_sockets->sockets()) {
        const auto card_ip = card->ip_address();
        // The wildcard card has no subnet to compare a target with, so it only receives.
        if (card_ip == sdk::network::ANY_ADDRESS) continue;
        const auto destination = destination_for(target_ip, card_ip, card->mask());
        // Compact, UTF-8 kept as it is; invalid UTF-8 throws before anything is sent.
        const auto text = nlohmann::json(message).dump();
        length = static_cast<int>(text.size());
        const int sent = card->write_datagram(text, destination, peer_port);
        // A short write counts as a failure, but the loop goes on so that the remaining cards
        // still send.
        if (sent != length) all_sent = false;
        p7::deliver(p7::log_level::trace, __LINE__, "device_protocol",
                    "ds::device_protocol::send_event_on_all_network_interfaces", "Sent %d bytes to: %s:%d", sent,
                    destination.c_str(), static_cast<int>(peer_port));
    }
    return all_sent ? length : -1;
}

int device_protocol::send_discovery_request() const {
    discovery_request request;
    request.set_request_id(new_request_id());
    // The empty target makes every sending card broadcast, as the configuration and localize
    // requests do as well.
    return send_event_on_all_network_interfaces(request, {});
}

// The responses take a target address, so an answer can go straight to the asker where a card
// shares its subnet.
int device_protocol::send_discovery_response(const discovery_response* response, const std::string& target_ip) const {
    if (response == nullptr) return -1;
    return send_event_on_all_network_interfaces(*response, target_ip);
}

int device_protocol::send_configuration_request(const std::string& article_number, const std::string& serial_number,
                                                const std::string& ip, const std::string& mask,
                                                const std::string& gateway, const std::string& user_defined_name,
                                                const sdk::system::network_method_type& network_method,
                                                const std::string& username, const std::string& password,
                                                const std::string& request_id) const {
    const auto request = make_configuration_request(article_number, serial_number, ip, mask, gateway,
                                                    user_defined_name, network_method, username, password, request_id);
    return send_event_on_all_network_interfaces(request, {});
}

std::size_t device_protocol::configuration_request_length(
    const std::string& article_number, const std::string& serial_number, const std::string& ip, const std::string& mask,
    const std::string& gateway, const std::string& user_defined_name,
    const sdk::system::network_method_type& network_method, const std::string& username, const std::string& password,
    const std::string& request_id) {
    const auto request = make_configuration_request(article_number, serial_number, ip, mask, gateway,
                                                    user_defined_name, network_method, username, password, request_id);
    // Serialised exactly as the send path does it, with the credentials already enciphered, so
    // this is the datagram's real size in bytes and nothing is sent.
    return nlohmann::json(request).dump().size();
}

int device_protocol::send_configuration_response(const configuration_response* response,
                                                 const std::string& target_ip) const {
    if (response == nullptr) return -1;
    return send_event_on_all_network_interfaces(*response, target_ip);
}

// Takes no address for the device: the request is broadcast and carries the article and serial
// number instead.
int device_protocol::send_localize_request(const std::string& article_number, const std::string& serial_number,
                                           const std::string& username, const std::string& password,
                                           const std::string& request_id) const {
    localize_request request;
    request.set_request_id(request_id.empty() ? new_request_id() : request_id);
    request.set_article_number(article_number);
    request.set_serial_number(serial_number);
    request.set_username(encrypt_credential(username, sdk::crypto::CREDENTIAL_KEY));
    request.set_password(encrypt_credential(password, sdk::crypto::CREDENTIAL_KEY));
    return send_event_on_all_network_interfaces(request, {});
}

int device_protocol::send_localize_response(const localize_response* response, const std::string& target_ip) const {
    // A null response gives the same -1 as a failed write, so the caller cannot tell the two
    // apart.
    if (response == nullptr) return -1;
    return send_event_on_all_network_interfaces(*response, target_ip);
}

}  // namespace ds
