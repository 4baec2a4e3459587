#pragma once

#include "service/storage/image_message.hpp"

#include <zmq.hpp>

namespace kestrino::service::gateway {

// Keeps a received payload for reading in place: the frame itself when its bytes start on the
// boundary the reader needs, else a copy of them in a buffer of its own (the frame is then
// released at once). libzmq puts a large frame in an allocation of its own, which is aligned, and
// a small one wherever it lies in a receive buffer shared with the frames around it.
// Throws std::bad_alloc when the copy or the handle cannot be made.
storage::ImageMessage keep_received(zmq::message_t frame);

}  // namespace kestrino::service::gateway
