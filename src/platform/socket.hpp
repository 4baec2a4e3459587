#pragma once

#include "platform/fs.hpp"
#include "util/error.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Blocking sockets for the code that hands a socket to a C library (OpenSSL, the AMQP client) and
// so cannot use Asio's. Every call that could raise SIGPIPE is made so that it does not.
namespace kestrino::platform {

// Lets another thread end every blocking step on a connection's sockets at once: cut() shuts down
// the sockets handed to it, and every socket handed to it later. A socket is taken back before it
// is closed, so a cut never reaches a reused descriptor.
class SocketCutter {
public:
    void add(int fd);
    void remove(int fd);
    void cut();
    bool is_cut() const;

private:
    mutable std::mutex mutex_;
    std::vector<int> fds_;
    bool cut_ = false;
};

// Hands a socket to a cutter, when there is one, for the scope of one blocking step.
class CutScope {
public:
    CutScope(SocketCutter* cutter, int fd) : cutter_{cutter}, fd_{fd} {
        if (cutter_ != nullptr) cutter_->add(fd_);
    }
    CutScope(const CutScope&) = delete;
    CutScope& operator=(const CutScope&) = delete;
    ~CutScope() {
        if (cutter_ != nullptr) cutter_->remove(fd_);
    }

private:
    SocketCutter* cutter_;
    int fd_;
};

// A TCP connection to `host` (a name or an address, IPv6 without brackets) on `port`, trying each
// address the name resolves to in turn. Every send and receive on it gives up after `limit`, and
// small writes go out at once rather than waiting for the peer's acknowledgement. Each attempt is
// handed to `cutter` while it connects; once the cutter is cut, no further address is tried.
// Errors: the resolver's message, or the last attempt's.
util::Result<UniqueFd> tcp_connect(const std::string& host, const std::string& port, std::chrono::milliseconds limit,
                                   SocketCutter* cutter = nullptr);

// Bounds every blocking send and receive on the socket by `limit`.
void set_socket_timeouts(int fd, std::chrono::milliseconds limit);
// Makes every send and receive on the socket return at once, with nothing done when it would wait.
void set_nonblocking(int fd);
// Asks for send and receive buffers of `bytes` each; the system may grant less.
void set_socket_buffers(int fd, int bytes);
// Ends both directions of the connection; a blocked call on it returns.
void shutdown_socket(int fd);
// The bytes a TCP socket must have received before it reports itself readable (at least 1; the
// system may grant less). A waiting reader is woken at once when the new mark is already reached;
// the end of the stream wakes it whatever the mark.
void set_receive_low_water(int fd, int bytes);

// Sends every byte (blocking); EINTR is retried. A socket that takes nothing fails with "failed to
// write whole buffer".
util::Result<void> send_all(int fd, std::string_view data);
// One send or receive: the bytes moved, 0 once the peer has closed (receive only), nothing when
// the socket would wait (non-blocking) or its time limit passed (blocking). EINTR is retried.
util::Result<std::optional<std::size_t>> send_some(int fd, std::span<const std::byte> data);
util::Result<std::optional<std::size_t>> receive_some(int fd, std::span<std::byte> buffer);

// Two connected local stream sockets.
util::Result<std::pair<UniqueFd, UniqueFd>> socket_pair();

// A socket and what to wait for on it.
struct SocketWait {
    int fd = -1;
    bool read = false;
    bool write = false;
};
// Waits until one of the sockets is ready as asked, `limit` has passed or a signal came.
void wait_for_sockets(std::span<const SocketWait> sockets, std::chrono::milliseconds limit);

// Whether `text` is an IPv4 address in dotted form or an IPv6 address (without brackets or zone).
bool is_ip_address(const std::string& text);

// While it lives, a write by the calling thread to a socket whose peer has gone fails with EPIPE
// instead of raising SIGPIPE, which would end the process; for writes made inside a library. A
// SIGPIPE raised meanwhile is discarded when it ends.
class NoSigpipe {
public:
    NoSigpipe();
    NoSigpipe(const NoSigpipe&) = delete;
    NoSigpipe& operator=(const NoSigpipe&) = delete;
    ~NoSigpipe();

private:
    struct Masks;
    std::unique_ptr<Masks> masks_;
};

}  // namespace kestrino::platform
