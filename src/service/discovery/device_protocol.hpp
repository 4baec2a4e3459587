#pragma once

#include "service/device/device.hpp"
#include "service/discovery/bridge/bridge.hpp"
#include "service/discovery/discovery_status.hpp"
#include "util/cancellation.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <spdlog/logger.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kestrino::service::discovery {

namespace asio = boost::asio;

// The holder of the one protocol object of the discovery library. It creates the object on a
// blocking worker and retries every second until every card is bound, reports whether it is
// usable, and runs every library call on a blocking worker under one lock, so no service task ever
// waits inside the library. The protocol lock and the state lock are never held together.
class DeviceProtocol {
public:
    DeviceProtocol(asio::thread_pool& blocking, std::shared_ptr<spdlog::logger> log);
    // Stops a creation still running; the protocol object goes with the last job that holds it.
    ~DeviceProtocol();
    DeviceProtocol(const DeviceProtocol&) = delete;
    DeviceProtocol& operator=(const DeviceProtocol&) = delete;

    // Destroys the current object and starts creating one for `cards`; returns at once. Refused,
    // with a warning, while a creation is in progress.
    void restart(std::vector<bridge::FfiNetworkCardInfo> cards);

    // Ends a creation that still retries at its next pass, and every later one at once; the
    // object already made stays. For the end of the discovery task.
    void stop_creation() noexcept;

    // Broadcasts one discovery request when the protocol is available; never fails its caller.
    asio::awaitable<void> send_discovery_request();

    // Broadcasts a configure request for one device when the protocol is available; nothing is
    // sent (and nothing logged) when it is not. Never fails its caller: an unsent request shows as
    // the caller's wait for the reply running out.
    asio::awaitable<void> send_configuration_request(std::string article_number, std::string serial_number,
                                                     device::Ipv4 ip, device::Ipv4 subnet_mask,
                                                     device::Ipv4 default_gateway, std::string name,
                                                     device::NetworkMethod network_method, std::string username,
                                                     std::string password, std::string request_id);
    // Broadcasts a localize request likewise.
    asio::awaitable<void> send_localize_request(std::string article_number, std::string serial_number,
                                                std::string username, std::string password, std::string request_id);

    // The next event texts in arrival order: the first waited for up to 100 ms, then those that
    // are already queued, up to 128 (a text is empty for an event the hub does not handle). None
    // when nothing came within the 100 ms, after a 100 ms pause while the protocol is unavailable,
    // and after a failed fetch. Taking what is queued in one go spares each event a round trip
    // to the blocking pool, which a busy network would otherwise wait for. After a batch that
    // was not full, the next call first lets 100 ms of replies gather: a fleet's replies come
    // spread over each second, and one trip per reply would cost more than the replies.
    asio::awaitable<std::vector<std::string>> next_events();

    ProtocolState state() const;

    // The received messages that the library dropped since the previous call (its event queue
    // full, or they waited there too long), as the polls have seen them.
    std::uint64_t take_dropped_events() noexcept;

    // Clears the creation flag; the running creation ends at its next pass. True when it was set.
    bool abandon_creation() noexcept;

    asio::thread_pool& blocking() noexcept { return blocking_; }

private:
    struct Shared {
        std::mutex protocol_mutex;
        bridge::ProtocolPtr protocol;
        std::uint64_t generation{0};  // bumped by each restart, under protocol_mutex
        mutable std::mutex state_mutex;
        ProtocolState state;
        std::atomic<bool> creating{false};
        std::atomic<std::uint64_t> dropped_events{0};
    };

    static void create_loop(std::shared_ptr<Shared> shared, util::CancellationToken cancel,
                            std::vector<bridge::FfiNetworkCardInfo> cards, std::uint64_t generation,
                            std::shared_ptr<spdlog::logger> log);
    bool gather_first_ = false;  // the last batch was taken before it was full
    static std::vector<std::string> poll_events(const std::shared_ptr<Shared>& shared, spdlog::logger& log);

    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
    util::CancellationToken cancel_;
    asio::thread_pool& blocking_;
    std::shared_ptr<spdlog::logger> log_;
};

}  // namespace kestrino::service::discovery
