#pragma once

#include "service/service_fwd.hpp"
#include "service/tesselo/upload/amqp_settings.hpp"
#include "service/tesselo/upload/upload_queue.hpp"
#include "util/cancellation.hpp"
#include "util/task_group.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>

namespace kestrino::service::tesselo::upload {

inline constexpr const char* upload_exchange = "tesselo.images.exchange";
inline constexpr const char* upload_routing_key = "tesselo.images.queue";

// The reconnect delays of one connection cycle: 3, 5, 10, 30, 60, 120 s, then 180 s for good.
class Backoff {
public:
    std::chrono::seconds next() noexcept {
        auto delay = delays_[index_];
        if (index_ + 1 < delays_.size()) ++index_;
        return delay;
    }

private:
    static constexpr std::array<std::chrono::seconds, 7> delays_{
        std::chrono::seconds{3},  std::chrono::seconds{5},   std::chrono::seconds{10}, std::chrono::seconds{30},
        std::chrono::seconds{60}, std::chrono::seconds{120}, std::chrono::seconds{180}};
    std::size_t index_ = 0;
};

// The publisher: blocking, on a thread of its own, until the token is cancelled; the threads it
// starts besides (the stop watchdog, each connection's TLS pump and feed) are started in
// `threads` and have ended when it returns. It logs on the handles' log. It keeps one TLS
// connection with one channel in confirm mode, publishes the waiting images persistently with at
// most `window` unconfirmed at a time (the hub's is `upload_window`; a measurement may widen it)
// and finishes (marks uploaded or deletes) an image only after the broker has confirmed it: only
// then is the upload logged and the device's exchange time written. A lost connection or a stop
// before the confirm leaves the image waiting; a nack is logged, and the image is offered again
// (and nothing new published) after the reconnect back-off's next delay. Heartbeats are
// answered while idle, so a dead connection is noticed. A stop ends a connection that is still
// opening at once, and gives an open one a short grace for its graceful close, so that a broker
// that stopped answering never holds the stop.
void upload_publisher_run(AmqpSettings settings, const UploadHandles& handles, util::TaskGroup& threads,
                          util::CancellationToken token, std::uint64_t window = upload_window);

}  // namespace kestrino::service::tesselo::upload
