#include <sockweave/socket_udp_async.hpp>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>

#include "detail.hpp"

namespace {

constexpr int kPollMilliseconds = 100;

}  // namespace

socket_udp_async::socket_udp_async() : socket_udp_base{non_blocking} {
    // Started last, when every member it touches exists. A thread that cannot start throws
    // std::system_error; the base's destructor then closes the socket.
    receive_thread = std::thread{[this] { udp_receive_loop(); }};
}

socket_udp_async::~socket_udp_async() {
    running = false;
    if (receive_thread.joinable()) receive_thread.join();
    const std::lock_guard lock{callback_mutex};
    datagram_callback.reset();
}

void socket_udp_async::on_datagram_received(datagram_handler callback) {
    sockweave::detail::store_callback(callback_mutex, datagram_callback, std::move(callback));
}

void socket_udp_async::udp_receive_loop() {
    const int fd = sockweave::detail::native(handle);
    std::array<char, max_datagram_size> buffer{};
    while (running) {
        pollfd wait{.fd = fd, .events = POLLIN, .revents = 0};
        if (::poll(&wait, 1, kPollMilliseconds) < 0) continue;

        // Tried after a time-out as well; an unbound socket or an empty queue just fails. What is
        // queued is taken before the next poll: a burst costs one wake-up and one call a datagram.
        while (running) {
            sockaddr_in sender{};
            socklen_t sender_size = sizeof sender;
            const auto received =
                ::recvfrom(fd, buffer.data(), buffer.size(), MSG_TRUNC | MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&sender), &sender_size);
            if (received < 0) break;
            // With MSG_TRUNC the result is the datagram's real length: a longer one is dropped whole.
            if (static_cast<std::size_t>(received) > buffer.size()) continue;

            const auto callback = sockweave::detail::load_callback(callback_mutex, datagram_callback);
            if (!callback) continue;

            // A callback that throws loses its datagram, not the thread.
            sockweave::detail::call_guarded([&] {
                (*callback)(std::string(buffer.data(), static_cast<std::size_t>(received)),
                            sockweave::detail::dotted(sender.sin_addr.s_addr), ntohs(sender.sin_port));
            });
        }
    }
}
