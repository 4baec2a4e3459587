#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <vector>

#include <devscout/export.hpp>
#include <devscout/communication_udp.hpp>
#include <devscout/event.hpp>
#include <devscout/messages.hpp>
#include <devscout/network_card_info.hpp>
#include <devscout/sdk_types.hpp>

namespace ds {

// A card socket could not be bound; what() reads "Socket bind failed on <ip>:<port>".
class DEVSCOUT_EXPORT protocol_exception : public std::exception {
public:
    protocol_exception(const std::string& ip, unsigned int port);
    protocol_exception(const protocol_exception&) = default;
    protocol_exception(protocol_exception&&) = default;
    protocol_exception& operator=(const protocol_exception&) = default;
    protocol_exception& operator=(protocol_exception&&) = default;
    ~protocol_exception() override;

    const char* what() const noexcept override;
    std::string ip() const;
    unsigned int port() const;

private:
    std::string failed_ip;
    std::uint32_t failed_port;
    std::string what_text;
};

// The protocol as its users hold it: sends requests or replies on every card and hands out the
// received messages as queued events.
class DEVSCOUT_EXPORT idevice_protocol {
public:
    idevice_protocol() = default;
    idevice_protocol(const idevice_protocol&) = default;
    idevice_protocol& operator=(const idevice_protocol&) = default;

    // The oldest received event, or an empty pointer when none arrives within timeout_ms (0 or
    // less: no wait). It may return empty before the time is up; callers call it in a loop.
    virtual std::shared_ptr<event_with_metadata> get_next_event(int timeout_ms) = 0;

    // Every send returns the length of the message's text when every card used sent it whole,
    // and -1 when a card failed or no card was usable.

    // To 255.255.255.255 on every card, with a new request id.
    virtual int send_discovery_request() const = 0;
    // The caller's reply, on every card: to target_ip directly when it is 127.0.0.1 or lies in the
    // card's subnet, else to 255.255.255.255. A null reply sends nothing and returns -1.
    virtual int send_discovery_response(const discovery_response* response, const std::string& target_ip) const = 0;
    // To 255.255.255.255 on every card. The credentials travel enciphered; an empty request_id
    // gets a new one. Throws std::invalid_argument "Invalid IP address" for a bad ip, mask or
    // gateway, before anything is sent.
    virtual int send_configuration_request(const std::string& article_number, const std::string& serial_number,
                                           const std::string& ip, const std::string& mask,
                                           const std::string& gateway, const std::string& user_defined_name,
                                           const sdk::system::network_method_type& network_method,
                                           const std::string& username, const std::string& password,
                                           const std::string& request_id) const = 0;
    virtual int send_configuration_response(const configuration_response* response,
                                            const std::string& target_ip) const = 0;
    virtual int send_localize_request(const std::string& article_number, const std::string& serial_number,
                                      const std::string& username, const std::string& password,
                                      const std::string& request_id) const = 0;
    virtual int send_localize_response(const localize_response* response, const std::string& target_ip) const = 0;
    // The received messages dropped since the previous call: those that found the event queue
    // full and those that waited in it too long.
    virtual std::uint64_t take_dropped_events();
    virtual ~idevice_protocol();
};

// The protocol engine: one socket per card, a queue of received events.
class DEVSCOUT_EXPORT device_protocol : public idevice_protocol {
public:
    // Fixes the ports: a client (the hub) binds 33002 and talks to 33001, a device the reverse.
    // Every value other than 0 acts as client_mode.
    enum operating_mode : int {
        device_mode = 0,
        client_mode = 1,
    };

    // The longest datagram a card socket takes in; a longer one is dropped whole, by any peer.
    static constexpr std::size_t max_datagram_size = 1024;
    // The received datagrams that wait at most for get_next_event, which decodes them. A burst of
    // a whole fleet's replies fits several times over; beyond it a flood is dropped and counted,
    // so that it costs bounded memory.
    static constexpr std::size_t event_queue_capacity = 4096;
    // How long a received datagram may wait for get_next_event: an older one is dropped (not even
    // decoded) and counted, so that what comes after a flood is not handled behind it for long,
    // however slowly the caller takes events. By then a waiting request has given up (the hub
    // waits 3 s for a reply) and a device has answered newer discovery requests.
    static constexpr std::chrono::milliseconds default_event_max_age{3000};

    // The length of the text that send_configuration_request sends for these values (the
    // credentials enciphered). Throws as send_configuration_request does, sending nothing.
    static std::size_t configuration_request_length(const std::string& article_number,
                                                    const std::string& serial_number, const std::string& ip,
                                                    const std::string& mask, const std::string& gateway,
                                                    const std::string& user_defined_name,
                                                    const sdk::system::network_method_type& network_method,
                                                    const std::string& username, const std::string& password,
                                                    const std::string& request_id);

    // An engine with one socket per card, bound to the card's address. Throws protocol_exception
    // when a card's address and port cannot be bound, std::runtime_error "Cannot activate
    // broadcast on socket", or the socket library's exception when a socket or its thread cannot
    // be made; nothing is kept then.
    static std::unique_ptr<idevice_protocol> instance(operating_mode mode, std::vector<network_card_info> cards);

    // Enables broadcast on each card socket, binds it and starts taking its datagrams; throws as
    // `instance` does, after destroying the sockets.
    device_protocol(operating_mode mode, std::unique_ptr<communication_udp_sockets> sockets,
                    std::chrono::milliseconds event_max_age = default_event_max_age);
    // Stops every card's receive thread before anything else goes.
    ~device_protocol() override;
    device_protocol(const device_protocol&) = delete;
    device_protocol& operator=(const device_protocol&) = delete;

    std::shared_ptr<event_with_metadata> get_next_event(int timeout_ms) override;
    int send_discovery_request() const override;
    int send_discovery_response(const discovery_response* response, const std::string& target_ip) const override;
    int send_configuration_request(const std::string& article_number, const std::string& serial_number,
                                   const std::string& ip, const std::string& mask, const std::string& gateway,
                                   const std::string& user_defined_name,
                                   const sdk::system::network_method_type& network_method,
                                   const std::string& username, const std::string& password,
                                   const std::string& request_id) const override;
    int send_configuration_response(const configuration_response* response,
                                    const std::string& target_ip) const override;
    int send_localize_request(const std::string& article_number, const std::string& serial_number,
                              const std::string& username, const std::string& password,
                              const std::string& request_id) const override;
    int send_localize_response(const localize_response* response, const std::string& target_ip) const override;
    std::uint64_t take_dropped_events() override;

private:
    // The message of one datagram, or nothing; never throws.
    std::unique_ptr<event> decode(const char* data, int length) const;
    // Sends the message on every card with an address (see send_discovery_response for target).
    template <class Message>
    int send_event_on_all_network_interfaces(const Message& message, const std::string& target_ip) const;
    // Runs on a card's receive thread: only queues the datagram, so that the thread keeps up with
    // its socket even under a flood, and a datagram's time in the queue is its age.
    void handle_datagram(std::string data, std::string sender_ip, const std::string& nic_ip);

    struct received_datagram {
        std::chrono::steady_clock::time_point arrived;
        std::string data;
        std::string sender_ip;
        std::string nic_ip;
    };

    std::uint16_t peer_port;
    std::chrono::milliseconds event_max_age;
    std::queue<received_datagram> events;
    std::uint64_t dropped_events = 0;  // guarded by events_mutex
    std::mutex events_mutex;
    std::condition_variable events_condition;
    std::unique_ptr<communication_udp_sockets> udp_sockets;
};

}  // namespace ds
