#pragma once

// The hub's one door to the discovery library: plain values in, plain values out. No exception of
// the library passes it; a failure arrives as a null pointer, an empty text or a count of -1.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ds {
class idevice_protocol;
}

namespace kestrino::service::discovery::bridge {

// One IPv4 address of one host adapter, as handed to the library.
struct FfiNetworkCardInfo {
    std::string ip;    // dotted IPv4
    std::string mask;  // dotted IPv4
    std::string mac;

    friend bool operator==(const FfiNetworkCardInfo&, const FfiNetworkCardInfo&) = default;
};

// Destroys a protocol object (its sockets stop first); a null pointer is left alone.
struct ProtocolDeleter {
    void operator()(ds::idevice_protocol* protocol) const noexcept;
};
using ProtocolPtr = std::unique_ptr<ds::idevice_protocol, ProtocolDeleter>;

// Which ports the protocol binds and talks to; the hub is always the client (binds 33002,
// sends to 33001).
enum class OperatingMode : std::uint8_t { Device = 0, Client = 1 };

// A protocol object with one socket per card, or null. On a bind failure `error` receives
// "<ip>:<port>" (cut to fit, always zero-terminated) and standard output an "Exception: " line;
// on any other failure `error` receives an empty text. Blocks while the sockets are bound.
ProtocolPtr create_device_protocol(OperatingMode mode, std::span<const FfiNetworkCardInfo> cards,
                                   std::span<char> error) noexcept;

// How long a poll waits for an event, unless told otherwise.
inline constexpr int kPollWaitMs = 100;

// Waits up to `wait_ms` for the next event. No event: `buffer` is left untouched and the result is
// false. A reply the hub handles: its JSON text, zero-terminated, the rest of the buffer zeroed; a
// text that does not fit whole is dropped (empty text). Any other event or failure: an empty text.
bool poll_device_protocol(ds::idevice_protocol& protocol, std::span<char> buffer, int wait_ms = kPollWaitMs) noexcept;

// Broadcasts one discovery request: the text's length when every card sent it whole, else -1.
std::int32_t send_discovery_request(const ds::idevice_protocol& protocol) noexcept;

// Broadcasts a configuration request with the caller's request id; the credentials travel
// enciphered. `sent` receives the text's length when every card sent it whole, else -1 (also when
// the library refuses an address text). `network_method` is the library's value (-1, 0 or 1).
void send_configuration_request(const ds::idevice_protocol& protocol, const std::string& article_number,
                                const std::string& serial_number, const std::string& ip, const std::string& mask,
                                const std::string& gateway, const std::string& user_defined_name,
                                std::int8_t network_method, const std::string& username,
                                const std::string& password, const std::string& request_id,
                                std::int32_t& sent) noexcept;

// Broadcasts a localize request likewise.
void send_localize_request(const ds::idevice_protocol& protocol, const std::string& article_number,
                           const std::string& serial_number, const std::string& username,
                           const std::string& password, const std::string& request_id, std::int32_t& sent) noexcept;

// The length of the text that send_configuration_request sends for these values; nothing when
// the library refuses them (an address text that is not dotted IPv4, text that is not UTF-8).
std::optional<std::size_t> configuration_request_length(const std::string& article_number,
                                                        const std::string& serial_number, const std::string& ip,
                                                        const std::string& mask, const std::string& gateway,
                                                        const std::string& user_defined_name,
                                                        std::int8_t network_method, const std::string& username,
                                                        const std::string& password,
                                                        const std::string& request_id) noexcept;

// The received messages that the library dropped since the previous call (its event queue full,
// or they waited there too long).
std::uint64_t take_dropped_events(ds::idevice_protocol& protocol) noexcept;

// The longest datagram that a card socket (the hub's or a device's) takes in.
inline constexpr std::size_t kMaxDatagramSize = 1024;

// True when every bit of `flag` is set in `mask`.
bool has_capability(std::uint32_t mask, std::uint32_t flag) noexcept;

}  // namespace kestrino::service::discovery::bridge
