#pragma once

#include "platform/fs.hpp"
#include "platform/socket.hpp"
#include "service/tesselo/upload/amqp_settings.hpp"
#include "util/error.hpp"
#include "util/task_group.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace kestrino::service::tesselo::upload {

// The proxy named by `https_proxy`, read anew on every call: the value without a leading
// "http://" or "https://"; nullopt when the variable is unset.
std::optional<std::string> amqp_proxy_address();

// A TCP stream to `target` ("host:port"): direct when `https_proxy` is unset, else an HTTP
// CONNECT tunnel through the proxy. The proxy's reply is capped at 16 KiB and every step is
// bounded by `limit`, so a proxy that never answers cannot hold the connection open. A refused
// tunnel fails with "Failed to create proxy channel". Blocking; a cut of `cutter` ends it at once.
util::Result<platform::UniqueFd> amqp_proxy_connect(const std::string& target, std::chrono::milliseconds limit,
                                                    platform::SocketCutter* cutter = nullptr);

// Runs TLS over a tunnel for a client that speaks plain bytes: the client gets one end of a socket
// pair, a thread ("AMQP TLS pump") pumps between its other end and the TLS session. Ends when
// either side closes.
class TlsBridge {
public:
    // Performs the TLS handshake (verifying the peer against the settings' roots and server name)
    // over `tunnel`, then starts the pump in `threads`. The returned client end is the caller's to
    // close. The tunnel is handed to `cutter` (when given) until the bridge ends.
    static util::Result<std::unique_ptr<TlsBridge>> start(platform::UniqueFd tunnel, const AmqpOpenArgs& args,
                                                          std::chrono::milliseconds limit, int& client_fd,
                                                          util::TaskGroup& threads,
                                                          platform::SocketCutter* cutter = nullptr);
    TlsBridge(const TlsBridge&) = delete;
    TlsBridge& operator=(const TlsBridge&) = delete;
    ~TlsBridge();

private:
    TlsBridge() = default;
    void pump();
    void pump_until_closed();

    struct Tls;
    std::unique_ptr<Tls> tls_;
    platform::UniqueFd tunnel_;
    platform::UniqueFd inner_;
    platform::SocketCutter* cutter_ = nullptr;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace kestrino::service::tesselo::upload
