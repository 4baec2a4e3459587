#include "service/tesselo/upload/amqp_proxy_tunnel.hpp"

#include "util/utf8.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

namespace kestrino::service::tesselo::upload {

namespace {

constexpr std::size_t max_proxy_reply = 16 * 1024;

util::Error io_error(std::string text) {
    return util::Error{"network io error: " + std::move(text), util::ErrorKind::io};
}

util::Error cut_error() { return io_error("the connection was stopped"); }

// "host:port" (the host may be a bracketed IPv6 literal).
util::Result<platform::UniqueFd> connect_to(const std::string& address, std::chrono::milliseconds limit,
                                            platform::SocketCutter* cutter) {
    auto colon = address.rfind(':');
    if (colon == std::string::npos || colon == 0) return io_error("invalid socket address");
    std::string host = address.substr(0, colon);
    std::string port = address.substr(colon + 1);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    // The connection sends small writes at once: AMQP's small frames (handshake, confirms, closes)
    // must not wait for the peer's delayed ACK.
    auto stream = platform::tcp_connect(host, port, limit, cutter);
    if (cutter != nullptr && cutter->is_cut()) return cut_error();
    if (!stream) return io_error(stream.error().message());
    return stream;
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
                                                    platform::SocketCutter* cutter) {
    auto proxy = amqp_proxy_address();
    if (!proxy) return connect_to(target, limit, cutter);
    auto stream = connect_to(*proxy, limit, cutter);
    if (!stream) return stream.error();
    platform::CutScope scope{cutter, stream->get()};
    const std::string request = "CONNECT " + target + " HTTP/1.1\r\n\r\n";
    if (auto sent = platform::send_all(stream->get(), request); !sent) return io_error(sent.error().message());
    std::string reply;
    std::byte chunk[128] = {};
    while (true) {
        auto n = platform::receive_some(stream->get(), chunk);
        if (!n) return io_error(n.error().message());
        if (!*n) return io_error("the proxy did not answer in time");
        if (**n == 0) break;
        reply.append(reinterpret_cast<const char*>(chunk), **n);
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
                                                          util::TaskGroup& threads, platform::SocketCutter* cutter) {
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
    if (platform::is_ip_address(args.server_name)) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(tls.ssl), args.server_name.c_str());
    } else {
        SSL_set_tlsext_host_name(tls.ssl, args.server_name.c_str());
        SSL_set1_host(tls.ssl, args.server_name.c_str());
    }
    SSL_set_mode(tls.ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    platform::set_socket_timeouts(bridge->tunnel_.get(), limit);
    SSL_set_fd(tls.ssl, bridge->tunnel_.get());
    // OpenSSL writes to its socket with write(): a peer that has gone would raise SIGPIPE.
    platform::NoSigpipe no_sigpipe;
    if (SSL_connect(tls.ssl) != 1) {
        if (cutter != nullptr && cutter->is_cut()) return cut_error();
        return io_error(ssl_error_text());
    }

    auto pair = platform::socket_pair();
    if (!pair) return io_error(pair.error().message());
    auto& [client, inner] = *pair;
    // The AMQP client expects a non-blocking socket: it waits with poll() and its own time limits.
    platform::set_nonblocking(client.get());
    // Room for a whole image message on the way in, so that the client and the pump hand over in
    // few large steps rather than many small ones (the system may grant less).
    constexpr int room = 1024 * 1024;
    platform::set_socket_buffers(client.get(), room);
    platform::set_socket_buffers(inner.get(), room);
    client_fd = client.release();
    bridge->inner_ = std::move(inner);
    platform::set_nonblocking(bridge->tunnel_.get());
    platform::set_nonblocking(bridge->inner_.get());
    bridge->thread_ = threads.start_thread([raw = bridge.get()] { raw->pump(); }, "AMQP TLS pump");
    return bridge;
}

TlsBridge::~TlsBridge() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    if (cutter_ != nullptr && tunnel_) cutter_->remove(tunnel_.get());
}

void TlsBridge::pump() {
    platform::NoSigpipe no_sigpipe;
    pump_until_closed();
    // The client learns at once that the tunnel has ended.
    platform::shutdown_socket(inner_.get());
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
            auto n = platform::send_some(inner_.get(), std::as_bytes(std::span{to_inner.data(), to_inner.size()}));
            if (n && *n && **n > 0) {
                to_inner.take(**n);
                continue;
            }
            if (n && !*n) break;  // the client's buffer is full
            return;
        }
        // Client bytes towards TLS.
        while (!client_closed && to_tls.size() < cap) {
            auto n = platform::receive_some(inner_.get(), std::as_writable_bytes(std::span{buf, buf_size}));
            if (n && *n && **n > 0) {
                to_tls.append(buf, **n);
                continue;
            }
            if (n && !*n) break;  // nothing more for now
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
        const platform::SocketWait waits[] = {
            {.fd = tunnel_.get(), .read = true, .write = tls_wants_write},
            {.fd = inner_.get(), .read = !client_closed && to_tls.size() < cap, .write = !to_inner.empty()},
        };
        platform::wait_for_sockets(waits, std::chrono::milliseconds{200});
    }
}

}  // namespace kestrino::service::tesselo::upload
