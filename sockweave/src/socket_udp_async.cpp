#include <sockweave/socket_udp_async.hpp>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <system_error>
#include <thread>
#include <vector>

#include "detail.hpp"

namespace {

constexpr int kPollMilliseconds = 100;
// Datagrams taken in one call, at most.
constexpr std::size_t kReceiveBatch = 16;

}  // namespace

socket_udp_async::socket_udp_async() : socket_udp_base{non_blocking} {
    stop_event = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop_event < 0) throw std::system_error{errno, std::generic_category(), "eventfd"};
    // Started last, when every member it touches exists. A thread that cannot start throws
    // std::system_error; the base's destructor then closes the socket.
    try {
        receive_thread = std::thread{[this] { udp_receive_loop(); }};
    } catch (...) {
        ::close(stop_event);
        throw;
    }
}

socket_udp_async::~socket_udp_async() {
    running = false;
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(stop_event, &one, sizeof one);
    if (receive_thread.joinable()) receive_thread.join();
    ::close(stop_event);
    const std::lock_guard lock{callback_mutex};
    datagram_callback.reset();
}

void socket_udp_async::on_datagram_received(datagram_handler callback) {
    sockweave::detail::store_callback(callback_mutex, datagram_callback, std::move(callback));
}

void socket_udp_async::receive_pause(std::chrono::milliseconds pause) { pause_ms = pause.count(); }

void socket_udp_async::udp_receive_loop() {
    const int fd = sockweave::detail::native(handle);
    // Room for a batch of datagrams of the longest size, with their senders.
    std::vector<char> buffers(kReceiveBatch * max_datagram_size);
    std::array<sockaddr_in, kReceiveBatch> senders{};
    std::array<iovec, kReceiveBatch> pieces{};
    std::array<mmsghdr, kReceiveBatch> headers{};
    for (std::size_t i = 0; i < kReceiveBatch; ++i) {
        pieces[i] = iovec{.iov_base = buffers.data() + i * max_datagram_size, .iov_len = max_datagram_size};
        headers[i].msg_hdr.msg_name = &senders[i];
        headers[i].msg_hdr.msg_iov = &pieces[i];
        headers[i].msg_hdr.msg_iovlen = 1;
    }
    while (running) {
        std::array<pollfd, 2> wait{pollfd{.fd = fd, .events = POLLIN, .revents = 0},
                                   pollfd{.fd = stop_event, .events = POLLIN, .revents = 0}};
        if (::poll(wait.data(), wait.size(), kPollMilliseconds) < 0) continue;

        // Tried after a time-out as well; an unbound socket or an empty queue just fails. What is
        // queued is taken in batches before the next poll: a burst of datagrams costs one
        // wake-up and a call or two, not a call a datagram.
        int taken = 0;
        for (int received = static_cast<int>(kReceiveBatch); running && received == static_cast<int>(kReceiveBatch);) {
            // The call overwrites each sender's length; the buffers stay where they are.
            for (auto& header : headers) header.msg_hdr.msg_namelen = sizeof(sockaddr_in);
            received = ::recvmmsg(fd, headers.data(), static_cast<unsigned>(kReceiveBatch), MSG_DONTWAIT, nullptr);
            taken += std::max(received, 0);
            for (int i = 0; i < received && running; ++i) {
                // A longer datagram is dropped whole.
                if ((headers[i].msg_hdr.msg_flags & MSG_TRUNC) != 0) continue;
                const auto callback = sockweave::detail::load_callback(callback_mutex, datagram_callback);
                if (!callback) continue;
                // A callback that throws loses its datagram, not the thread.
                sockweave::detail::call_guarded([&] {
                    (*callback)(std::string(static_cast<const char*>(pieces[i].iov_base), headers[i].msg_len),
                                sockweave::detail::dotted(senders[i].sin_addr.s_addr), ntohs(senders[i].sin_port));
                });
            }
        }
        const std::chrono::milliseconds pause{pause_ms.load()};
        if (taken > 0 && pause.count() > 0 && running) {
            pollfd stop{.fd = stop_event, .events = POLLIN, .revents = 0};
            ::poll(&stop, 1, static_cast<int>(std::min<std::chrono::milliseconds::rep>(pause.count(), INT_MAX)));
        }
    }
}
