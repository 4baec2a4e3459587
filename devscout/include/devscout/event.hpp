#pragma once

#include <devscout/export.hpp>
#include <devscout/sdk_types.hpp>

#include <cstddef>
#include <memory>
#include <string>

namespace ds {

// Base of the six protocol messages: the request id that pairs a reply with its request, and
// the kind of message, which each derived class fixes in its constructor.
class DEVSCOUT_EXPORT event {
public:
    explicit event(sdk::system::event_type type = sdk::system::event_type::UNKNOWN);
    event(const event&) = default;
    event(event&&) noexcept = default;
    event& operator=(const event&) = default;
    event& operator=(event&&) noexcept = default;
    // Messages are owned through handles to this base, so they must be destroyed whole.
    virtual ~event();

    std::string request_id() const;
    sdk::system::event_type type_of_service() const;

    void set_request_id(const std::string& request_id);

private:
    std::string request_id_;
    sdk::system::event_type type_of_service_;
};

// One received message as the library hands it out: the decoded message (its
// type_of_service() tells its class), the datagram's source address, the address of the
// network card whose socket received it and the datagram's length in bytes.
struct DEVSCOUT_EXPORT event_with_metadata {
    std::unique_ptr<event> message;
    std::string sender_ip;
    std::string nic_ip;
    std::size_t datagram_size = 0;
};

}  // namespace ds
