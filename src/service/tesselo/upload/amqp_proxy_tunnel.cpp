#include "service/tesselo/upload/amqp_proxy_tunnel.hpp"

#include "util/utf8.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <algorithm>
#include <string_view>
#include <vector>

namespace kestrino::service::tesselo::upload {

namespace {

constexpr std::size_t max_proxy_reply = 16 * 1024;

util::Error io_error(std::string text) {
    return util::Error{"network io error: " + std::move(text), util::ErrorKind::io};
}

void set_timeouts(int fd, std::chrono::milliseconds limit) {
    timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>((limit.count() % 1000) * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Hands a socket to the cutter for the scope of one blocking step.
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

util::Error cut_error() { return io_error("the connection was stopped"); }

// "host:port" (the host may be a bracketed IPv6 literal).
util::Result<platform::UniqueFd> connect_to(const std::string& address, std::chrono::milliseconds limit,
                                            SocketCutter* cutter) {
    auto colon = address.rfind(':');
    if (colon == std::string::npos || colon == 0) return io_error("invalid socket address");
    std::string host = address.substr(0, colon);
    std::string port = address.substr(colon + 1);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
        return io_error(::gai_strerror(rc));
    }
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> list{found, &::freeaddrinfo};
    int last = ECONNREFUSED;
    for (auto* ai = found; ai != nullptr; ai = ai->ai_next) {
        platform::UniqueFd fd{::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol)};
        if (!fd) {
            last = errno;
            continue;
        }
        set_timeouts(fd.get(), limit);
        // AMQP's small frames (handshake, confirms, closes) must not wait for the peer's delayed ACK.
        const int one = 1;
        ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        CutScope scope{cutter, fd.get()};
        if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) == 0) {
            if (cutter != nullptr && cutter->is_cut()) return cut_error();
            return fd;
        }
        last = errno;
        if (cutter != nullptr && cutter->is_cut()) return cut_error();
    }
    return io_error(std::strerror(last));
}

bool reply_accepted(const std::string& reply) {
    if (!util::is_valid_utf8(reply)) return false;
    if (reply.size() < 4 || reply.compare(reply.size() - 4, 4, "\r\n\r\n") != 0) return false;
    std::vector<std::string_view> words;
    std::string_view rest = reply;
    while (!rest.empty() && words.size() < 2) {
        auto start = rest.find_first_not_of(" \t\r\n\f\v");
        if (start == std::string_view::npos) break;
        rest.remove_prefix(start);
        auto end = rest.find_first_of(" \t\r\n\f\v");
        words.push_back(rest.substr(0, end));
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    }
    return words.size() == 2 && words[1].front() == '2';
}

}  // namespace

void SocketCutter::add(int fd) {
    std::lock_guard lock{mutex_};
    fds_.push_back(fd);
    if (cut_) ::shutdown(fd, SHUT_RDWR);
}

void SocketCutter::remove(int fd) {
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

std::optional<std::string> amqp_proxy_address() {
    const char* value = std::getenv("https_proxy");
    if (value == nullptr) return std::nullopt;
    std::string text = value;
    if (!util::is_valid_utf8(text)) return std::nullopt;
    if (text.starts_with("http://")) return text.substr(7);
    if (text.starts_with("https://")) return text.substr(8);
    return text;
}

util::Result<platform::UniqueFd> amqp_proxy_connect(const std::string& target, std::chrono::milliseconds limit,
                                                    SocketCutter* cutter) {
    auto proxy = amqp_proxy_address();
    if (!proxy) return connect_to(target, limit, cutter);
    auto stream = connect_to(*proxy, limit, cutter);
    if (!stream) return stream.error();
    CutScope scope{cutter, stream->get()};
    const std::string request = "CONNECT " + target + " HTTP/1.1\r\n\r\n";
    std::size_t sent = 0;
    while (sent < request.size()) {
        auto n = ::send(stream->get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return io_error(std::strerror(errno));
        if (n == 0) return io_error("failed to write whole buffer");
        sent += static_cast<std::size_t>(n);
    }
    std::string reply;
    char chunk[128] = {};
    while (true) {
        auto n = ::recv(stream->get(), chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return io_error("the proxy did not answer in time");
        if (n < 0) return io_error(std::strerror(errno));
        if (n == 0) break;
        reply.append(chunk, static_cast<std::size_t>(n));
        if (reply.ends_with("\r\n\r\n") || reply.size() > max_proxy_reply) break;
    }
    if (cutter != nullptr && cutter->is_cut()) return cut_error();
    if (reply.size() > max_proxy_reply || !reply_accepted(reply)) return io_error("Failed to create proxy channel");
    return std::move(*stream);
}

// ---- TLS bridge ---------------------------------------------------------------------------------

struct TlsBridge::Tls {
    ~Tls() {
        if (ssl != nullptr) SSL_free(ssl);
        if (ctx != nullptr) SSL_CTX_free(ctx);
    }
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
};

namespace {

// OpenSSL writes to its socket with write(): a peer that has gone would raise SIGPIPE, which ends
// the process. While this lives, the calling thread gets EPIPE instead.
class NoSigpipe {
public:
    NoSigpipe() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
        sigset_t pending;
        sigpending(&pending);
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    }
    NoSigpipe(const NoSigpipe&) = delete;
    NoSigpipe& operator=(const NoSigpipe&) = delete;
    ~NoSigpipe() {
        if (!was_pending_) {
            const timespec zero{};
            while (sigtimedwait(&pipe_, nullptr, &zero) > 0) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }

private:
    sigset_t pipe_{};
    sigset_t old_{};
    bool was_pending_ = false;
};

std::string ssl_error_text() {
    auto code = ERR_get_error();
    if (code == 0) return "TLS handshake failed";
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    ERR_clear_error();
    return buf;
}

}  // namespace

util::Result<std::unique_ptr<TlsBridge>> TlsBridge::start(platform::UniqueFd tunnel, const AmqpOpenArgs& args,
                                                          std::chrono::milliseconds limit, int& client_fd,
                                                          SocketCutter* cutter) {
    std::unique_ptr<TlsBridge> bridge{new TlsBridge};
    // From here the tunnel is cut with the connection; the bridge takes it back when it ends.
    if (cutter != nullptr) cutter->add(tunnel.get());
    bridge->cutter_ = cutter;
    bridge->tunnel_ = std::move(tunnel);
    bridge->tls_ = std::make_unique<Tls>();
    auto& tls = *bridge->tls_;
    tls.ctx = SSL_CTX_new(TLS_client_method());
    if (tls.ctx == nullptr) return io_error(ssl_error_text());
    SSL_CTX_set_verify(tls.ctx, SSL_VERIFY_PEER, nullptr);
    int loaded = args.ca_file ? SSL_CTX_load_verify_locations(tls.ctx, args.ca_file->c_str(), nullptr)
                              : SSL_CTX_set_default_verify_paths(tls.ctx);
    if (loaded != 1) return io_error(ssl_error_text());
    tls.ssl = SSL_new(tls.ctx);
    if (tls.ssl == nullptr) return io_error(ssl_error_text());
    // A name is checked against the certificate's names and sent as SNI; an address literal is
    // checked against its address entries and, as TLS asks, not sent.
    in6_addr address{};
    const bool literal = ::inet_pton(AF_INET, args.server_name.c_str(), &address) == 1 ||
                         ::inet_pton(AF_INET6, args.server_name.c_str(), &address) == 1;
    if (literal) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(tls.ssl), args.server_name.c_str());
    } else {
        SSL_set_tlsext_host_name(tls.ssl, args.server_name.c_str());
        SSL_set1_host(tls.ssl, args.server_name.c_str());
    }
    SSL_set_mode(tls.ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    set_timeouts(bridge->tunnel_.get(), limit);
    SSL_set_fd(tls.ssl, bridge->tunnel_.get());
    NoSigpipe no_sigpipe;
    if (SSL_connect(tls.ssl) != 1) {
        if (cutter != nullptr && cutter->is_cut()) return cut_error();
        return io_error(ssl_error_text());
    }

    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return io_error(std::strerror(errno));
    // The AMQP client expects a non-blocking socket: it waits with poll() and its own time limits.
    ::fcntl(pair[0], F_SETFL, ::fcntl(pair[0], F_GETFL) | O_NONBLOCK);
    // Room for a whole image message on the way in, so that the client and the pump hand over in
    // few large steps rather than many small ones (the system may grant less).
    const int room = 1024 * 1024;
    for (int end : pair) {
        ::setsockopt(end, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
        ::setsockopt(end, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    }
    client_fd = pair[0];
    bridge->inner_ = platform::UniqueFd{pair[1]};
    ::fcntl(bridge->tunnel_.get(), F_SETFL, ::fcntl(bridge->tunnel_.get(), F_GETFL) | O_NONBLOCK);
    ::fcntl(bridge->inner_.get(), F_SETFL, ::fcntl(bridge->inner_.get(), F_GETFL) | O_NONBLOCK);
    bridge->thread_ = std::thread{[raw = bridge.get()] { raw->pump(); }};
    return bridge;
}

TlsBridge::~TlsBridge() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    if (cutter_ != nullptr && tunnel_) cutter_->remove(tunnel_.get());
}

void TlsBridge::pump() {
    NoSigpipe no_sigpipe;
    pump_until_closed();
    // The client learns at once that the tunnel has ended.
    ::shutdown(inner_.get(), SHUT_RDWR);
}

namespace {

// Bytes on their way through the bridge: appended at the back and taken from the front, without
// moving the rest at every take.
class ByteQueue {
public:
    std::size_t size() const noexcept { return bytes_.size() - head_; }
    bool empty() const noexcept { return size() == 0; }
    const char* data() const noexcept { return bytes_.data() + head_; }
    void append(const char* from, std::size_t n) {
        if (head_ > 0 && head_ >= bytes_.size() / 2) {
            bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(head_));
            head_ = 0;
        }
        bytes_.insert(bytes_.end(), from, from + n);
    }
    void take(std::size_t n) noexcept {
        head_ += n;
        if (head_ == bytes_.size()) {
            bytes_.clear();
            head_ = 0;
        }
    }

private:
    std::vector<char> bytes_;
    std::size_t head_ = 0;
};

}  // namespace

void TlsBridge::pump_until_closed() {
    constexpr std::size_t cap = 1024 * 1024;
    ByteQueue to_tls;    // from the client, not yet taken by TLS
    ByteQueue to_inner;  // decrypted, not yet taken by the client
    std::vector<char> chunk(64 * 1024);
    char* buf = chunk.data();
    const std::size_t buf_size = chunk.size();
    bool tls_wants_write = false;
    bool client_closed = false;
    while (!stop_.load()) {
        // Decrypted bytes towards the client.
        while (to_inner.size() < cap) {
            int n = SSL_read(tls_->ssl, buf, static_cast<int>(buf_size));
            if (n > 0) {
                to_inner.append(buf, static_cast<std::size_t>(n));
                continue;
            }
            int err = SSL_get_error(tls_->ssl, n);
            if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) break;
            return;  // closed or failed
        }
        while (!to_inner.empty()) {
            auto n = ::send(inner_.get(), to_inner.data(), to_inner.size(), MSG_NOSIGNAL);
            if (n > 0) {
                to_inner.take(static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
            return;
        }
        // Client bytes towards TLS.
        while (!client_closed && to_tls.size() < cap) {
            auto n = ::recv(inner_.get(), buf, buf_size, 0);
            if (n > 0) {
                to_tls.append(buf, static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
            client_closed = true;
        }
        // A write that TLS could not finish is retried with the same bytes at the front, perhaps
        // more behind them and perhaps moved (the session allows both).
        tls_wants_write = false;
        while (!to_tls.empty()) {
            int n = SSL_write(tls_->ssl, to_tls.data(), static_cast<int>(std::min(to_tls.size(), cap)));
            if (n > 0) {
                to_tls.take(static_cast<std::size_t>(n));
                continue;
            }
            int err = SSL_get_error(tls_->ssl, n);
            if (err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_READ) {
                tls_wants_write = err == SSL_ERROR_WANT_WRITE;
                break;
            }
            return;
        }
        if (client_closed && to_tls.empty()) {
            SSL_shutdown(tls_->ssl);
            return;
        }
        if (SSL_pending(tls_->ssl) > 0 && to_inner.size() < cap) continue;
        pollfd fds[2] = {};
        fds[0].fd = tunnel_.get();
        fds[0].events = static_cast<short>(POLLIN | (tls_wants_write ? POLLOUT : 0));
        fds[1].fd = inner_.get();
        fds[1].events = static_cast<short>((!client_closed && to_tls.size() < cap ? POLLIN : 0) |
                                           (to_inner.empty() ? 0 : POLLOUT));
        ::poll(fds, 2, 200);
    }
}

}  // namespace kestrino::service::tesselo::upload
