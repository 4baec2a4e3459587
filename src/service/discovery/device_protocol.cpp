#include "service/discovery/device_protocol.hpp"

#include "util/blocking.hpp"
#include "util/utf8.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <utility>

namespace kestrino::service::discovery {

namespace {

constexpr std::size_t kErrorBufferSize = 1024;
constexpr std::size_t kEventBufferSize = 32768;
constexpr auto kRetryPause = std::chrono::seconds{1};
constexpr auto kIdlePoll = std::chrono::milliseconds{100};
// Events taken in one trip to the blocking pool, at most; a send waits behind them for the lock
// (a millisecond or two).
constexpr std::size_t kEventBatch = 128;
// How long replies may gather after a batch that was not full: far below what anybody sees in
// the device list (a snapshot a second), long enough for a fleet of 1,000 to need about ten trips
// a second. Each trip wakes a pool thread and the io threads several times, which cost more than
// the replies it carries when it carried twenty.
constexpr auto kGather = std::chrono::milliseconds{100};

}  // namespace

DeviceProtocol::DeviceProtocol(asio::thread_pool& blocking, std::shared_ptr<spdlog::logger> log)
    : blocking_{blocking}, log_{std::move(log)} {}

DeviceProtocol::~DeviceProtocol() { cancel_.cancel(); }

void DeviceProtocol::stop_creation() noexcept { cancel_.cancel(); }

void DeviceProtocol::restart(std::vector<bridge::FfiNetworkCardInfo> cards) {
    if (shared_->creating.exchange(true)) {
        log_->warn("device_protocol creation in progress!");
        return;
    }
    {
        std::lock_guard lock{shared_->state_mutex};
        shared_->state = ProtocolState{};
    }
    std::uint64_t generation = 0;
    {
        // A poll or send under way holds this lock, so the object outlives it.
        std::lock_guard lock{shared_->protocol_mutex};
        shared_->protocol.reset();
        generation = ++shared_->generation;
    }
    auto create = [shared = shared_, cancel = cancel_, cards = std::move(cards), generation, log = log_]() mutable {
        create_loop(std::move(shared), std::move(cancel), std::move(cards), generation, std::move(log));
    };
    util::post_blocking(blocking_, std::move(create), "device protocol creation");
}

void DeviceProtocol::create_loop(std::shared_ptr<Shared> shared, util::CancellationToken cancel,
                                 std::vector<bridge::FfiNetworkCardInfo> cards, std::uint64_t generation,
                                 std::shared_ptr<spdlog::logger> log) {
    std::vector<char> error(kErrorBufferSize, '\0');
    auto superseded = [&] {
        std::lock_guard lock{shared->protocol_mutex};
        return shared->generation != generation;
    };
    for (;;) {
        if (cancel.is_cancelled()) {
            if (!superseded()) shared->creating = false;
            return;
        }
        // A later restart owns the flag now; this run ends without touching anything.
        if (!shared->creating || superseded()) {
            log->warn("device_protocol creation exit!");
            return;
        }
        auto created = bridge::create_device_protocol(bridge::OperatingMode::Client, cards, error);
        bool stored = false;
        {
            std::lock_guard lock{shared->protocol_mutex};
            // An object made for a superseded card list is dropped, never stored.
            if (shared->generation == generation) {
                stored = created != nullptr;
                shared->protocol = std::move(created);
            }
        }
        if (superseded()) {
            log->warn("device_protocol creation exit!");
            return;
        }
        if (stored) {
            {
                std::lock_guard lock{shared->state_mutex};
                shared->state = ProtocolState{.available = true, .details = {}};
            }
            shared->creating = false;
            return;
        }
        const auto end = std::find(error.begin(), error.end(), '\0');
        auto details = util::to_valid_utf8(std::string_view{error.data(), static_cast<std::size_t>(end - error.begin())});
        {
            std::lock_guard lock{shared->state_mutex};
            shared->state = ProtocolState{.available = false, .details = details};
        }
        log->error("Protocol Initialization Failed... Will retry in 1 sec ({})", details);
        // Waits on the holder's token, so that the holder's end stops the retries at once.
        cancel.wait_for(kRetryPause);
    }
}

ProtocolState DeviceProtocol::state() const {
    std::lock_guard lock{shared_->state_mutex};
    return shared_->state;
}

std::uint64_t DeviceProtocol::take_dropped_events() noexcept { return shared_->dropped_events.exchange(0); }

bool DeviceProtocol::abandon_creation() noexcept { return shared_->creating.exchange(false); }

asio::awaitable<void> DeviceProtocol::send_discovery_request() {
    if (!state().available) co_return;
    try {
        auto send = [shared = shared_] {
            std::lock_guard lock{shared->protocol_mutex};
            // A restart between the check and now leaves nothing to send on.
            if (shared->protocol) (void)bridge::send_discovery_request(*shared->protocol);
        };
        co_await util::spawn_blocking(blocking_, std::move(send));
    } catch (const std::exception&) {
        log_->error("send_discovery_request failed");
    }
}

asio::awaitable<void> DeviceProtocol::send_configuration_request(std::string article_number, std::string serial_number,
                                                                 device::Ipv4 ip, device::Ipv4 subnet_mask,
                                                                 device::Ipv4 default_gateway, std::string name,
                                                                 device::NetworkMethod network_method,
                                                                 std::string username, std::string password,
                                                                 std::string request_id) {
    if (!state().available) co_return;
    try {
        auto send = [shared = shared_, log = log_, article_number = std::move(article_number),
                     serial_number = std::move(serial_number), ip = ip.to_string(), mask = subnet_mask.to_string(),
                     gateway = default_gateway.to_string(), name = std::move(name),
                     method = static_cast<std::int8_t>(network_method), username = std::move(username),
                     password = std::move(password), request_id = std::move(request_id)] {
            std::lock_guard lock{shared->protocol_mutex};
            if (!shared->protocol) return;
            std::int32_t sent = -1;
            bridge::send_configuration_request(*shared->protocol, article_number, serial_number, ip, mask, gateway,
                                               name, method, username, password, request_id, sent);
            log->info("Send configuration request {} bytes", sent);
        };
        co_await util::spawn_blocking(blocking_, std::move(send));
    } catch (const std::exception&) {
        log_->error("send_configuration_request failed");
    }
}

asio::awaitable<void> DeviceProtocol::send_localize_request(std::string article_number, std::string serial_number,
                                                            std::string username, std::string password,
                                                            std::string request_id) {
    if (!state().available) co_return;
    try {
        auto send = [shared = shared_, log = log_, article_number = std::move(article_number),
                     serial_number = std::move(serial_number), username = std::move(username),
                     password = std::move(password), request_id = std::move(request_id)] {
            std::lock_guard lock{shared->protocol_mutex};
            if (!shared->protocol) return;
            std::int32_t sent = -1;
            bridge::send_localize_request(*shared->protocol, article_number, serial_number, username, password,
                                          request_id, sent);
            log->info("Send localize request {} bytes", sent);
        };
        co_await util::spawn_blocking(blocking_, std::move(send));
    } catch (const std::exception&) {
        log_->error("send_localize_request failed");
    }
}

asio::awaitable<std::vector<std::string>> DeviceProtocol::next_events() {
    if (!state().available) {
        asio::steady_timer pause{co_await asio::this_coro::executor, kIdlePoll};
        co_await pause.async_wait(asio::use_awaitable);
        co_return std::vector<std::string>{};
    }
    if (std::exchange(gather_first_, false)) {
        asio::steady_timer pause{co_await asio::this_coro::executor, kGather};
        co_await pause.async_wait(asio::use_awaitable);
    }
    // The poll cannot be interrupted: a caller that stops waiting lets it finish on its worker
    // (within 100 ms).
    try {
        auto poll = [shared = shared_, log = log_] { return poll_events(shared, *log); };
        auto texts = co_await util::spawn_blocking(blocking_, std::move(poll));
        gather_first_ = !texts.empty() && texts.size() < kEventBatch;
        co_return texts;
    } catch (const std::exception&) {
        log_->error("get_next_event failed");
        co_return std::vector<std::string>{};
    }
}

std::vector<std::string> DeviceProtocol::poll_events(const std::shared_ptr<Shared>& shared, spdlog::logger& log) {
    // Zeroed once: a poll that takes an event writes its text and zeroes the rest.
    std::vector<char> buffer(kEventBufferSize, '\0');
    std::vector<std::string> texts;
    std::lock_guard lock{shared->protocol_mutex};
    if (!shared->protocol) return texts;
    for (int wait = bridge::kPollWaitMs; texts.size() < kEventBatch; wait = 0) {
        if (!bridge::poll_device_protocol(*shared->protocol, buffer, wait)) break;
        const auto end = std::find(buffer.begin(), buffer.end(), '\0');
        if (end == buffer.end()) {
            log.error("failed to extract buf");
            texts.emplace_back();
            continue;
        }
        std::string text{buffer.data(), static_cast<std::size_t>(end - buffer.begin())};
        if (!util::is_valid_utf8(text)) {
            log.error("failed to convert to string");
            text.clear();
        }
        texts.push_back(std::move(text));
    }
    shared->dropped_events += bridge::take_dropped_events(*shared->protocol);
    return texts;
}

}  // namespace kestrino::service::discovery
