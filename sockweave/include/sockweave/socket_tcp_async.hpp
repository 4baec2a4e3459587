#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <sockweave/export.hpp>
#include <sockweave/socket_tcp_base.hpp>

// A non-blocking TCP client with a connect thread and a read thread, each reporting its progress
// and errors as console lines.
class SOCKWEAVE_EXPORT socket_tcp_async : public socket_tcp_base {
public:
    using connected_handler = std::function<void()>;
    using data_handler = std::function<void(std::string data)>;

    socket_tcp_async();
    explicit socket_tcp_async(int handle);

    // Stops the threads and waits for the connect thread (at most one 5 s wait or one 1 s pause)
    // and then the read thread (at most one 1 s wait), drops the callbacks and closes the socket.
    // Must not run inside a callback.
    ~socket_tcp_async() override;

    // Called on the connect thread once the connection stands; never for a failed one.
    void on_connected(connected_handler callback);
    // Called on the read thread with each piece of received data.
    void on_data_received(data_handler callback);

    // Starts connecting on the connect thread and returns 0 at once. Returns -1 without starting
    // anything for an address that is not dotted IPv4, or when a connect was already started.
    // Throws std::system_error if the thread cannot be started.
    int connect_to_host(const std::string& ip, std::uint16_t port);

    // Starts the read thread. Throws std::logic_error when it was already started, and
    // std::system_error if the thread cannot be started.
    void read_async();

private:
    static constexpr int READ_TIMEOUT = 1000;  // the read thread's wait, in milliseconds

    void tcp_connect_loop(std::uint32_t address, std::uint16_t port);
    void tcp_read_loop();

    // Shared so that a thread can call one outside the lock while it is replaced.
    std::shared_ptr<const connected_handler> connected_callback;
    std::shared_ptr<const data_handler> data_callback;
    std::mutex callback_mutex;
    std::thread connect_thread;
    std::thread read_thread;
    std::atomic<bool> running{true};
};
