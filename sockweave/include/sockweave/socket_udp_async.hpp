#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <sockweave/export.hpp>
#include <sockweave/socket_udp_base.hpp>

// A non-blocking UDP socket with its own receive thread, which hands every datagram of up to
// 1024 bytes to the callback; a longer datagram is dropped whole. The owner binds the socket and
// sets the callback after construction: until then datagrams are dropped.
class SOCKWEAVE_EXPORT socket_udp_async : public socket_udp_base {
public:
    using datagram_handler =
        std::function<void(std::string data, std::string sender_ip, std::uint16_t sender_port)>;

    // The longest datagram handed to the callback.
    static constexpr std::size_t max_datagram_size = 1024;

    // Starts the receive thread; throws std::system_error if it cannot be started.
    socket_udp_async();

    // Stops and joins the receive thread (woken from its wait or its receive pause at once; a
    // callback already running finishes first), then drops the callback and closes the socket.
    // Must not run inside the callback.
    ~socket_udp_async() override;

    // Stores the callback, replacing any earlier one. It runs on the receive thread, one datagram
    // at a time in arrival order. A call of a replaced callback that had already begun finishes.
    void on_datagram_received(datagram_handler callback);

    // After the receive thread has taken every queued datagram, it waits `pause` before it looks
    // again, so that datagrams that come spread out are taken many at a time, in one wake-up of
    // the thread. Each datagram may then wait up to `pause` longer. Zero (the default): it looks
    // again at once.
    void receive_pause(std::chrono::milliseconds pause);

private:
    void udp_receive_loop();

    // Shared so that the receive thread can call it outside the lock while it is replaced.
    std::shared_ptr<const datagram_handler> datagram_callback;
    std::mutex callback_mutex;
    std::thread receive_thread;
    std::atomic<bool> running{true};
    std::atomic<std::chrono::milliseconds::rep> pause_ms{0};
    // Readable once the destructor has begun: ends the receive thread's wait or pause at once, so
    // that destroying several sockets does not add up their waits.
    int stop_event = -1;
};
