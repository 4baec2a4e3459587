// The gateway tests' side of the wire: a device's processing instance as a ZeroMQ peer, and the
// log lines of the services under test.
#pragma once

#include "service/gateway/device_messages.hpp"

#include <spdlog/sinks/base_sink.h>
#include <zmq.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestrino::test::gateway {

using namespace std::chrono_literals;

// Only a hang should ever reach it.
inline constexpr auto kGuard = 15s;

// Log lines as "<level> <message>", in order, waited on by the test thread.
class LogLines : public spdlog::sinks::base_sink<std::mutex> {
public:
    bool wait_for(const std::string& line) {
        std::unique_lock lock{lines_mutex_};
        return changed_.wait_for(lock, kGuard, [&] { return std::ranges::find(lines_, line) != lines_.end(); });
    }
    std::vector<std::string> lines() {
        std::lock_guard lock{lines_mutex_};
        return lines_;
    }
    std::ptrdiff_t index_of(const std::string& line) {
        const auto all = lines();
        return std::ranges::find(all, line) - all.begin();
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        const auto level = spdlog::level::to_string_view(msg.level);
        std::string line{level.data(), level.size()};
        line += ' ';
        line.append(msg.payload.data(), msg.payload.size());
        {
            std::lock_guard lock{lines_mutex_};
            lines_.push_back(std::move(line));
        }
        changed_.notify_all();
    }
    void flush_() override {}

private:
    std::mutex lines_mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

// A device's processing instance: a DEALER bound where the hub connects to.
class Peer {
public:
    Peer(zmq::context_t& context, const std::string& endpoint, int receive_hwm = 1000)
        : socket_{context, zmq::socket_type::dealer} {
        socket_.set(zmq::sockopt::linger, 0);
        socket_.set(zmq::sockopt::rcvhwm, receive_hwm);
        socket_.set(zmq::sockopt::sndtimeo, static_cast<int>(std::chrono::milliseconds{kGuard}.count()));
        socket_.set(zmq::sockopt::rcvtimeo, static_cast<int>(std::chrono::milliseconds{kGuard}.count()));
        socket_.bind(endpoint);
    }
    // Sends the frames as one message; the hub sees the routing id in front of them.
    void send(const std::vector<Bytes>& frames) {
        for (std::size_t i = 0; i < frames.size(); ++i) {
            const auto flags = i + 1 < frames.size() ? zmq::send_flags::sndmore : zmq::send_flags::none;
            if (!socket_.send(zmq::const_buffer{frames[i].data(), frames[i].size()}, flags))
                throw std::runtime_error{"the hub never connected"};
        }
    }
    void send(const Bytes& payload) { send(std::vector<Bytes>{payload}); }
    Bytes receive() {
        zmq::message_t message;
        if (!socket_.recv(message)) throw std::runtime_error{"no reply"};
        return Bytes(message.data<std::uint8_t>(), message.data<std::uint8_t>() + message.size());
    }
    zmq::socket_t& socket() { return socket_; }

private:
    zmq::socket_t socket_;
};

}  // namespace kestrino::test::gateway
