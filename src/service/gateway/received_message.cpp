#include "service/gateway/received_message.hpp"

#include "device_message/message_schema.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <utility>

namespace kestrino::service::gateway {

storage::ImageMessage keep_received(zmq::message_t frame) {
    // Moved to where it stays before its address is looked at: a frame small enough to be held
    // inside the handle itself moves its bytes along with it.
    auto held = std::make_shared<const zmq::message_t>(std::move(frame));
    const std::span<const std::uint8_t> bytes{held->data<std::uint8_t>(), held->size()};
    if (device_message::aligned_for_reading(bytes.data())) return {std::move(held), bytes};
    return storage::ImageMessage::copy_of(bytes);
}

}  // namespace kestrino::service::gateway
