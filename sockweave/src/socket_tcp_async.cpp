/*
 * Runs a TCP client on two background threads, one that connects and one that reads, and reports
 * through callbacks. Both loops share the socket handle, the running flag and the mutex that
 * guards the callbacks. Either thread may be started first, because the read loop tolerates a
 * socket that is not connected yet. Destruction clears the flag and joins both.
 */
#include <sockweave/socket_tcp_async.hpp>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <stdexcept>

#include "detail.hpp"

namespace {

using sockweave::detail::call_guarded;
using sockweave::detail::load_callback;
using sockweave::detail::print_err;
using sockweave::detail::print_out;
using sockweave::detail::store_callback;

// Also bounds destruction: a pass of the connect loop may wait 5 seconds here and pause 1 more
// before it looks at the running flag again.
constexpr int kConnectWaitMilliseconds = 5000;
constexpr auto kConnectRetryPause = std::chrono::seconds{1};
constexpr std::size_t kBufferSize = 1024;

void report_connect_error(int error) {
    print_err("Error connecting to server, errno=" + std::to_string(error));
}

}  // namespace

socket_tcp_async::socket_tcp_async() : socket_tcp_base{non_blocking} {}

socket_tcp_async::socket_tcp_async(int handle) : socket_tcp_base{handle} {}

// The joins come before the base closes the descriptor and before the callbacks go, since both
// loops use them until they return.
socket_tcp_async::~socket_tcp_async() {
    running = false;
    if (connect_thread.joinable()) connect_thread.join();
    if (read_thread.joinable()) read_thread.join();
    const std::lock_guard lock{callback_mutex};
    connected_callback.reset();
    data_callback.reset();
}

void socket_tcp_async::on_connected(connected_handler callback) {
    store_callback(callback_mutex, connected_callback, std::move(callback));
}

void socket_tcp_async::on_data_received(data_handler callback) {
    store_callback(callback_mutex, data_callback, std::move(callback));
}

// Returning 0 means the attempt has started, not that it succeeded. A finished thread stays
// joinable until joined, so an object makes one attempt in its life.
int socket_tcp_async::connect_to_host(const std::string& ip, std::uint16_t port) {
    // A second thread object over a running one would end the process; refuse instead.
    if (connect_thread.joinable()) return -1;
    const auto address = sockweave::detail::make_address(ip, port);
    if (!address) {
        errno = EINVAL;
        return -1;
    }
    // Address and port are captured by value because the thread outlives this call. The address is
    // already in network byte order, the port is not and is converted in the loop.
    connect_thread = std::thread{
        [this, to = address->sin_addr.s_addr, port] { tcp_connect_loop(to, port); }};
    return 0;
}

void socket_tcp_async::read_async() {
    // Assigning over a joinable thread would call std::terminate.
    if (read_thread.joinable()) throw std::logic_error("read_async: the read thread already runs");
    read_thread = std::thread{[this] { tcp_read_loop(); }};
}

void socket_tcp_async::tcp_connect_loop(std::uint32_t address, std::uint16_t port) {
    const int fd = sockweave::detail::native(handle);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    peer.sin_addr.s_addr = address;

    // The handler is looked up at the moment of success, so one registered after connect_to_host
    // still counts if it is stored by then. The line is printed after the handler returns.
    const auto connected = [this](const char* line) {
        if (const auto callback = load_callback(callback_mutex, connected_callback))
            call_guarded([&] { (*callback)(); });
        print_out(line);
    };

    while (running) {
        print_out("Connecting...");
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0) {
            connected("Connected to server");
            return;
        }
        // Saved at once, since later calls may overwrite errno.
        const int error = errno;
        // A pending connect finished between two passes.
        if (error == EISCONN) {
            connected("Connected to server");
            return;
        }
        // EALREADY: the connect of an earlier pass is still under way.
        if (error != EINPROGRESS && error != EALREADY && error != EINTR) {
            report_connect_error(error);
            return;
        }

        print_out("Operation now in progress");
        pollfd wait{.fd = fd, .events = POLLOUT, .revents = 0};
        // A time-out or a failed poll falls through to the pause, and the next pass asks connect
        // again about the same attempt.
        if (::poll(&wait, 1, kConnectWaitMilliseconds) > 0) {
            // A refused connect also makes the socket writable: its outcome is in SO_ERROR.
            int outcome = 0;
            socklen_t size = sizeof outcome;
            // Reading SO_ERROR also clears it, so it is read once and kept.
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &outcome, &size) != 0) outcome = errno;
            // Poll can return for a hang-up alone with no stored error; that must not pass for a
            // connection.
            if (outcome == 0 && (wait.revents & POLLOUT) == 0) outcome = ENOTCONN;
            if (outcome != 0) {
                report_connect_error(outcome);
                return;
            }
            connected("Socket ready to write, connection established");
            return;
        }
        std::this_thread::sleep_for(kConnectRetryPause);
    }
}

void socket_tcp_async::tcp_read_loop() {
    const int fd = sockweave::detail::native(handle);
    std::array<char, kBufferSize> buffer{};
    while (running) {
        buffer.fill('\0');
        pollfd wait{.fd = fd, .events = POLLIN, .revents = 0};
        // The time-out is what lets an idle loop notice that running was cleared.
        const int ready = ::poll(&wait, 1, READ_TIMEOUT);
        if (ready < 0) {
            print_err("Polling error");
            continue;
        }
        if (ready == 0) {
            print_out("No data available");
            continue;
        }
        if ((wait.revents & POLLIN) == 0) {
            // Not connected (yet), or failed: poll reports that at once and would do so on every
            // pass, so wait out the read interval instead of spinning.
            std::this_thread::sleep_for(std::chrono::milliseconds{READ_TIMEOUT});
            continue;
        }

        // One byte of the buffer stays spare.
        const auto received = ::recv(fd, buffer.data(), buffer.size() - 1, 0);
        if (received < 0) {
            print_err("Error reading from socket");
            continue;
        }
        // Zero bytes on a stream is the peer's orderly end, so the thread finishes; read_async
        // cannot start another while it remains joinable.
        if (received == 0) {
            print_out("Connection closed by peer");
            return;
        }
        // TCP keeps no message bounds: 3000 waiting bytes can arrive as 1023, 1023 and 954, and
        // the handler has to reassemble them. Without a handler the bytes are read and dropped.
        if (const auto callback = load_callback(callback_mutex, data_callback)) {
            call_guarded([&] {
                (*callback)(std::string(buffer.data(), static_cast<std::size_t>(received)));
            });
        }
    }
}
