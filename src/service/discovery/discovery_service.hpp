#pragma once

#include "service/discovery/device_protocol.hpp"
#include "service/discovery/device_request_options.hpp"
#include "service/discovery/discovery_status.hpp"
#include "service/discovery/event_messages.hpp"
#include "service/discovery/host_adapters.hpp"
#include "service/discovery/rate_budget.hpp"
#include "service/service_fwd.hpp"
#include "util/blocking.hpp"
#include "util/cancellation.hpp"
#include "util/error.hpp"
#include "util/local_datetime.hpp"
#include "util/oneshot.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/uuid/uuid.hpp>
#include <spdlog/logger.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace kestrino::service::discovery {

// Request id to the sending end that carries the one reply text to its waiter.
using PendingRequests = std::map<boost::uuids::uuid, util::OneshotSender<std::string>>;

// Tests whether a device answers and stores the result in the registry; may start work of its own
// and must not wait for it. Called once for every discovery reply with the device's id and
// address, the registry and the host's adapters.
using ReachabilityCheck = std::function<void(const std::string& id, device::Ipv4 ip,
                                             std::shared_ptr<device::DeviceRegistry> registry,
                                             const std::vector<NicInfo>& nics)>;

// The current local time; tests give one that they move themselves.
using Clock = std::function<util::LocalDateTime()>;

inline constexpr std::string_view kDeviceGoneMessage =
    "Device is no longer available. Check the device and the connection";
inline constexpr std::string_view kConfigurationTimeoutMessage = "Configuration request operation timeout";
inline constexpr std::string_view kConfigurationChangedMessage = "Configuration changed successfully";
inline constexpr std::string_view kDeviceNotAvailableDetail = "Device is not available";
inline constexpr std::string_view kDeviceNotFoundMessage = "Device not found";
inline constexpr std::string_view kInvalidConfigureResponse = "Invalid configure response";
inline constexpr std::string_view kInvalidLocalizeResponse = "Invalid localize response";
inline constexpr std::string_view kRequestTimedOut = "Request timed out";
inline constexpr std::string_view kFailedToParseResponse = "Failed to parse response";

// How long a configure or localize request waits for the device's reply.
inline constexpr std::chrono::seconds kReplyWait{3};

// What the service takes from its builder besides its handles; tests shorten the durations.
struct DiscoveryConfig {
    // How long a configuration accepted by its device may run before it ends as timed out, whether
    // or not the device went silent meanwhile.
    std::chrono::milliseconds configuration_timeout{120000};
    // How many devices not listed yet are taken: a whole fleet at once, then a larger one within
    // seconds; a flood of made-up ones would fill the registry, and every list and status snapshot
    // with it. A device refused once is taken at one of its next replies.
    RateLimit new_devices{.burst = 1000, .per_second = 100};
    // How many of each line that a flood of replies would repeat ("Discovered device", "Removed
    // device", "Updated device", "Invalid uuid") are logged; the rest are summed up once a second.
    RateLimit flood_lines{.burst = 1000, .per_second = 10};
    // How long the stopping service waits for its loops before it names those still running and
    // gives up on them.
    std::chrono::milliseconds shutdown_grace{util::kShutdownGrace};
};

// Done for ACCEPTED; else an error whose message is what the user is told of a configure reply
// that was not accepted.
util::Result<void> configure_outcome(OperationResult result);
// Done for ACCEPTED; else an error whose message says why a localize request failed.
util::Result<void> localize_outcome(OperationResult result);

// The hub's side of device discovery: finds the devices through the discovery library, keeps the
// registry current (new, updated, missing and removed devices), follows the host's adapters, and
// keeps the notifications for the status snapshot.
class DiscoveryService {
public:
    // Checks and stores; the adapters are read and the protocol object is created in run().
    DiscoveryService(std::shared_ptr<device::DeviceRegistry> registry, std::shared_ptr<HostAdapters> adapters,
                     asio::thread_pool& blocking, std::shared_ptr<spdlog::logger> log,
                     ReachabilityCheck reachability = {}, Clock clock = {}, DiscoveryConfig config = {});

    // The service task: start_protocol() on the blocking pool, then five loops until `stop` is
    // cancelled; it waits for the loops up to the shut-down grace (naming those still running),
    // stops a protocol creation still retrying and logs the stop line (the service logs no start
    // line).
    asio::awaitable<void> run(util::CancellationToken stop);

    // The task's first step: reads the host's adapters, hands their addresses to the registry and
    // starts creating the protocol object on the blocking pool. Blocking; a test that drives the
    // handlers below without the loops calls it itself.
    void start_protocol();

    AutoScannerStatus auto_scanner_status() const;
    std::vector<NicInfo> nic_list() const;
    // Every notification queued since the previous call, oldest first.
    std::vector<AppNotification> take_notifications();
    ProtocolState protocol_state() const;

    // Applies one discovery reply to the registry: creates the device, refreshes it, or finishes a
    // reconfiguration.
    void handle_discovery_response(const DiscoveryResponse& reply);
    // One pass over the silent devices: removed, marked missing, or their configuration timed out.
    void check_device_timeouts();
    // One look at the host's adapters; on a change the registry and the protocol follow.
    void check_nic_changes();
    // Says, in one WARN line each, how many received messages the library dropped, how many
    // replies of new devices were ignored and how many lines a flood made the service leave out,
    // since the previous call.
    void report_flood();
    // Dispatches one event text: discovery replies to the registry, configure and localize
    // replies to their waiting request.
    void dispatch_event(const std::string& text);

    // A configure reply's effect on the device record: marks cleared, processing started for an
    // accepted change of the network settings, or the user told why the device refused.
    void handle_configuration_response(const DeviceResponse& reply);

    // Sends a configure request for the device and waits up to 3 s for its acceptance. Fails with
    // "Device not found" (kind not_found), with a text saying how long the name may be (kind
    // invalid_input, nothing sent) when the request or the device's later replies would not fit
    // in one datagram, or "Invalid configure response" (the wait's failure as cause: a refusal
    // reaches the user as a notification and the caller as a time-out).
    asio::awaitable<util::Result<void>> configure_device(std::string id, DeviceConfigureOptions options);
    // Sends a localize request and waits up to 3 s for the reply. Fails with "Device not found",
    // "Invalid localize response" or the text of the device's refusal.
    asio::awaitable<util::Result<void>> localize_device(std::string id, DeviceLocalizeOptions options);

    // A new request id with the receiving end of its reply.
    std::pair<boost::uuids::uuid, util::OneshotReceiver<std::string>> register_request();
    // Forgets the requests whose waiter has gone.
    void remove_abandoned_requests();

    void queue_notification(std::string message);

    DeviceProtocol& protocol() noexcept { return protocol_; }
    const std::shared_ptr<device::DeviceRegistry>& registry() const noexcept { return registry_; }

private:
    asio::awaitable<void> event_loop(util::CancellationToken stop);
    asio::awaitable<void> auto_scan_loop(util::CancellationToken stop);
    asio::awaitable<void> nic_watch_loop(util::CancellationToken stop);
    asio::awaitable<void> device_timeout_loop(util::CancellationToken stop);
    asio::awaitable<void> pending_request_cleanup_loop(util::CancellationToken stop);

    void forward_reply(const boost::uuids::uuid& id, const std::string& text);

    // The network settings that a configure request asked a device for.
    struct RequestedNetwork {
        Ipv4 ip;
        Ipv4 subnet_mask;
        Ipv4 default_gateway;
        NetworkMethod network_method;
    };
    // What the service keeps of a device beside its record.
    struct DeviceNotes {
        std::optional<std::uint32_t> reply_size;       // the datagram of its latest discovery reply
        std::optional<RequestedNetwork> requested;     // while a change of its network settings is pending
    };

    util::Result<void> check_name_fits(const device::Device& stored, const DeviceConfigureOptions& options) const;
    // Whether the reply shows the network settings that the pending configuration asked for.
    bool carries_requested_settings(const std::string& id, const DeviceDetails& details) const;
    bool configuration_timed_out(const util::LocalDateTime& processing_started) const;
    void forget_requested(const std::string& id);

    std::shared_ptr<device::DeviceRegistry> registry_;
    std::shared_ptr<HostAdapters> adapters_;
    std::shared_ptr<spdlog::logger> log_;
    ReachabilityCheck reachability_;
    Clock clock_;
    DiscoveryConfig config_;
    DeviceProtocol protocol_;

    mutable std::mutex pending_mutex_;
    PendingRequests pending_requests_;
    mutable std::mutex notifications_mutex_;
    std::vector<AppNotification> notifications_;
    mutable std::mutex nics_mutex_;
    std::vector<NicInfo> nics_;
    // The same list for the replies' reachability checks, replaced (never changed) with nics_.
    std::shared_ptr<const std::vector<NicInfo>> shared_nics_ = std::make_shared<const std::vector<NicInfo>>();
    mutable std::mutex scan_mutex_;
    util::LocalDateTime last_scan_time_;
    mutable std::mutex notes_mutex_;
    std::map<std::string, DeviceNotes, std::less<>> notes_;

    // The record each event text is read into, reused from reply to reply; the event loop's own.
    DiscoveryResponse reply_;

    RateBudget new_devices_;
    RateBudget discovered_lines_;
    RateBudget removed_lines_;
    RateBudget updated_lines_;
    RateBudget invalid_uuid_lines_;
};

// The reply that a receiving end of `register_request` gets within `wait`: fails with
// "Request timed out" (also for a closed channel) or "Failed to parse response" (the reader's
// error as cause).
asio::awaitable<util::Result<DeviceResponse>> await_device_response(util::OneshotReceiver<std::string> receiver,
                                                                    std::chrono::steady_clock::duration wait = kReplyWait);

// A request id in any of the four standard forms (hyphenated, 32 digits, braces, URN); the error
// says what is wrong.
util::Result<boost::uuids::uuid> parse_request_id(std::string_view text);

}  // namespace kestrino::service::discovery
