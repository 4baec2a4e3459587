/*
 * Opens and drives stream sockets with plain system calls. tcp_connect prepares each candidate
 * socket before connecting and registers it through a CutScope with a SocketCutter, whose
 * mutex-guarded list lets another thread shut it down. The send and receive helpers use errno to
 * tell a retry from a wait and from a real failure. NoSigpipe serves writes made inside libraries,
 * where MSG_NOSIGNAL cannot be passed, by blocking the signal for the calling thread.
 */
#include "platform/socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace kestrino::platform {

namespace {

util::Error errno_error(int err = errno) { return util::Error::from_errno(err, util::ErrorKind::io); }

bool would_wait(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

}  // namespace

void SocketCutter::add(int fd) {
    std::lock_guard lock{mutex_};
    fds_.push_back(fd);
    // The flag is read under the lock that cut() holds while setting it, so a socket gets its
    // shutdown either here or in cut()'s loop.
    if (cut_) ::shutdown(fd, SHUT_RDWR);
}

void SocketCutter::remove(int fd) {
    // Waits for a running cut() to finish, so the caller may close the descriptor once this
    // returns.
    std::lock_guard lock{mutex_};
    std::erase(fds_, fd);
}

void SocketCutter::cut() {
    std::lock_guard lock{mutex_};
    cut_ = true;
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
}

bool SocketCutter::is_cut() const {
    std::lock_guard lock{mutex_};
    return cut_;
}

util::Result<UniqueFd> tcp_connect(const std::string& host, const std::string& port, std::chrono::milliseconds limit,
                                   SocketCutter* cutter) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0)
        return util::Error{::gai_strerror(rc), util::ErrorKind::io};
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> list{found, &::freeaddrinfo};
    int last = ECONNREFUSED;
    for (auto* ai = found; ai != nullptr; ai = ai->ai_next) {
        UniqueFd fd{::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol)};
        if (!fd) {
            last = errno;
            continue;
        }
        // Set before connecting because the send timeout also bounds connect() on Linux. Each
        // address gets the full limit: three silent ones at 5 s can take 15 s, besides the name
        // lookup.
        set_socket_timeouts(fd.get(), limit);
        const int one = 1;
        ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // Declared after `fd` and so destroyed first: the cutter forgets the descriptor before it
        // is closed.
        CutScope scope{cutter, fd.get()};
        if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) == 0) return fd;
        last = errno;
        if (cutter != nullptr && cutter->is_cut()) break;
    }
    return errno_error(last);
}

void set_socket_timeouts(int fd, std::chrono::milliseconds limit) {
    // 1500 ms becomes 1 s and 500000 us. A limit of 0 gives a zero timeval, which the kernel takes
    // as no time limit.
    timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>((limit.count() % 1000) * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

void set_socket_buffers(int fd, int bytes) {
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

void shutdown_socket(int fd) { ::shutdown(fd, SHUT_RDWR); }

void set_receive_low_water(int fd, int bytes) {
    bytes = std::max(bytes, 1);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes);
}

util::Result<void> send_all(int fd, std::string_view data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        auto n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        // A passed time limit arrives here as EAGAIN and counts as a failure. How much was already
        // sent is not reported, so the caller cannot resume the data.
        if (n < 0) return errno_error();
        if (n == 0) return util::Error{"failed to write whole buffer", util::ErrorKind::io};
        sent += static_cast<std::size_t>(n);
    }
    return {};
}

util::Result<std::optional<std::size_t>> send_some(int fd, std::span<const std::byte> data) {
    for (;;) {
        auto n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n >= 0) return std::optional<std::size_t>{static_cast<std::size_t>(n)};
        if (errno == EINTR) continue;
        if (would_wait(errno)) return std::optional<std::size_t>{};
        return errno_error();
    }
}

util::Result<std::optional<std::size_t>> receive_some(int fd, std::span<std::byte> buffer) {
    for (;;) {
        auto n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n >= 0) return std::optional<std::size_t>{static_cast<std::size_t>(n)};
        if (errno == EINTR) continue;
        if (would_wait(errno)) return std::optional<std::size_t>{};
        return errno_error();
    }
}

util::Result<std::pair<UniqueFd, UniqueFd>> socket_pair() {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return errno_error();
    return std::pair{UniqueFd{pair[0]}, UniqueFd{pair[1]}};
}

void wait_for_sockets(std::span<const SocketWait> sockets, std::chrono::milliseconds limit) {
    std::vector<pollfd> fds;
    fds.reserve(sockets.size());
    // An entry that asks for neither direction can still end the wait, since poll() reports errors
    // and hang-ups unasked.
    for (const auto& s : sockets)
        fds.push_back(pollfd{.fd = s.fd, .events = static_cast<short>((s.read ? POLLIN : 0) | (s.write ? POLLOUT : 0)),
                             .revents = 0});
    ::poll(fds.data(), static_cast<nfds_t>(fds.size()), static_cast<int>(limit.count()));
}

bool is_ip_address(const std::string& text) {
    // Large enough for either family's binary form; only the parse result matters.
    in6_addr address{};
    return ::inet_pton(AF_INET, text.c_str(), &address) == 1 || ::inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

struct NoSigpipe::Masks {
    sigset_t pipe{};
    sigset_t old{};
    bool was_pending = false;
};

// Blocks SIGPIPE first, then notes whether one was already pending; that one is not ours to
// discard.
NoSigpipe::NoSigpipe() : masks_{std::make_unique<Masks>()} {
    sigemptyset(&masks_->pipe);
    sigaddset(&masks_->pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &masks_->pipe, &masks_->old);
    sigset_t pending;
    sigpending(&pending);
    masks_->was_pending = sigismember(&pending, SIGPIPE) == 1;
}

NoSigpipe::~NoSigpipe() {
    if (!masks_->was_pending) {
        const timespec zero{};
        // Drained while SIGPIPE is still blocked, since restoring the mask first would deliver it.
        // The zero timeout ends the loop once none is pending. The mask is per thread, so the
        // guard must end on the thread that created it.
        while (sigtimedwait(&masks_->pipe, nullptr, &zero) > 0) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &masks_->old, nullptr);
}

}  // namespace kestrino::platform
