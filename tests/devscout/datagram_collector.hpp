// Collects what card sockets hand to their datagram handlers, for tests to wait on.
#pragma once

#include "support/inbox.hpp"

#include <devscout/communication_udp.hpp>

#include <chrono>
#include <cstdint>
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
            inbox_.push({card, std::move(data), std::move(sender_ip), sender_port});
        };
    }

    // True once `count` datagrams have arrived, false when `limit` passes first.
    bool wait_for(std::size_t count, std::chrono::milliseconds limit) { return inbox_.wait_for_count(count, limit); }

    std::vector<Received> received() const { return inbox_.items(); }

private:
    kestrino::test::Inbox<Received> inbox_;
};

}  // namespace devscout_test
