// Collects what card sockets hand to their datagram handlers, for tests to wait on.
#pragma once

#include <devscout/communication_udp.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace devscout_test {

struct Received {
    std::string card;  // the name the test gave the handler
    std::string data;
    std::string sender_ip;
    std::uint16_t sender_port;
};

class DatagramCollector {
public:
    ds::icommunication_udp::datagram_handler handler_for(std::string card) {
        return [this, card](std::string data, std::string sender_ip, std::uint16_t sender_port) {
            {
                const std::lock_guard lock{mutex_};
                received_.push_back({card, std::move(data), std::move(sender_ip), sender_port});
            }
            arrived_.notify_all();
        };
    }

    // True once `count` datagrams have arrived, false when `limit` passes first.
    bool wait_for(std::size_t count, std::chrono::milliseconds limit) {
        std::unique_lock lock{mutex_};
        return arrived_.wait_for(lock, limit, [&] { return received_.size() >= count; });
    }

    std::vector<Received> received() const {
        const std::lock_guard lock{mutex_};
        return received_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<Received> received_;
};

}  // namespace devscout_test
