/*
 * Finds devices on the network, keeps their records in the registry and carries configure and
 * localize requests to them. The run method starts the protocol and five loops, which scan, handle
 * received texts, and watch the adapters, silent devices and abandoned requests. A request stores
 * a oneshot sender under a new id, sends, and waits; the event loop finds that sender by the id in
 * the reply. The marks should_process, is_processing and is_rebooting carry a network change from
 * request to end. Separate mutexes guard the notes, pending requests, notifications, adapters and
 * scan time.
 */
#include "service/discovery/discovery_service.hpp"

#include "service/device/device_registry.hpp"
#include "service/discovery/bridge/bridge.hpp"
#include "util/blocking.hpp"
#include "util/debug_form.hpp"
#include "util/paced_loop.hpp"
#include "util/percent_decode.hpp"
#include "util/race.hpp"
#include "util/task_group.hpp"
#include "util/uuid_text.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace kestrino::service::discovery {

namespace {

using namespace std::chrono_literals;

// Single bits of a reply's capabilities: 0x4003, for example, holds the DHCP, persistent IP and AI
// bits but not the localize bit.
constexpr std::uint32_t kSupportsDhcp = 0x1;
constexpr std::uint32_t kSupportsPersistentIp = 0x2;
constexpr std::uint32_t kSupportsLocalize = 0x8;
constexpr std::uint32_t kSupportsAi = 0x4000;
// auto_scanner_status reports this interval as a literal 1000 ms, so the two must change together.
constexpr auto kScanInterval = 1s;
constexpr auto kCleanupInterval = 5s;

// The failures of the service's five loops, by the loop's place in the start order.
class LoopFailures {
public:
    // The index must be below the array's size of 5, as run's indices 0 to 4 are; a further loop
    // needs a larger array.
    void set(std::size_t loop, std::string text) {
        std::lock_guard lock{mutex_};
        texts_[loop] = std::move(text);
    }
    // The failures so far, in the loops' order.
    std::vector<std::string> take() {
        std::lock_guard lock{mutex_};
        std::vector<std::string> out;
        // The exchange empties each slot as it is read, so a second call returns only failures
        // that were set in between.
        for (auto& text : texts_)
            if (text) out.push_back(std::move(*std::exchange(text, std::nullopt)));
        return out;
    }

private:
    std::mutex mutex_;
    std::array<std::optional<std::string>, 5> texts_;
};

// Wraps a loop so that its exception ends only that loop and is kept as text for run to log. The
// loop and the failures are taken by value, so the coroutine frame keeps both alive for as long as
// the loop runs.
asio::awaitable<void> keep_failure(asio::awaitable<void> loop, std::shared_ptr<LoopFailures> failures,
                                   std::size_t index) {
    try {
        co_await std::move(loop);
    } catch (const std::exception& e) {
        failures->set(index, e.what());
    } catch (...) {
        failures->set(index, "unknown failure");
    }
}

// The key of a device in the registry and in notes_: article "A100" with serial "42" gives
// "A100_42". handle_configuration_response builds the same key by hand, so both must keep one
// form.
std::string device_id(const DeviceDetails& details) { return details.article_number + "_" + details.serial_number; }

// Empty both when the reply has no AI gateway status and when the status names no connection; a
// caller that must tell these apart checks ai_gateway_status itself.
std::optional<device::Ipv4> kestrino_ip_of(const DeviceDetails& details) {
    return details.ai_gateway_status ? details.ai_gateway_status->connected_to : std::nullopt;
}

// What a reply says of the device, written onto a record; marks, favourite, times and the cloud
// part are left to the caller.
void write_reply(device::Device& d, const DiscoveryResponse& reply) {
    const auto& r = reply.results.device_details;
    d.name = r.user_defined_name;
    d.hw_version = r.hardware_version;
    d.fw_version = r.firmware_version;
    d.article_number = r.article_number;
    d.serial_number = r.serial_number;
    d.manufacture_date = r.manufacture_date;
    d.manufacturer = r.manufacturer;
    d.dev_type = r.device_type;
    d.url = r.device_url;
    d.network_method = r.network.method;
    d.device_state = r.device_status.state;
    // Replaces the whole list, which also drops the "not available" detail that
    // check_device_timeouts adds to a missing favourite.
    d.status_string_details = r.device_status.info;
    d.supports_dhcp = bridge::has_capability(r.capabilities, kSupportsDhcp);
    d.supports_persistent_ip = bridge::has_capability(r.capabilities, kSupportsPersistentIp);
    d.supports_localize = bridge::has_capability(r.capabilities, kSupportsLocalize);
    d.mac = r.mac;
    d.ip = r.network.ip;
    d.subnet_mask = r.network.mask;
    d.default_gateway = r.network.gateway;
    // A reply written here ends whatever change was under way, so handle_discovery_response must
    // return earlier while a configuration still has to finish.
    d.should_process = false;
    d.is_processing = false;
    d.is_rebooting = false;
    d.is_missing = false;
    d.is_accessible = false;
    d.is_authentication = r.authentication;
    d.ip_of_associated_nic = reply.ip_of_associated_nic;
}

// Makes the first record of a device. AI support is decided here alone: write_reply leaves
// supports_ai and ai_features as they are, so later replies can change the AI address but not add
// the AI part.
device::Device new_device(const DiscoveryResponse& reply, std::string id) {
    const auto& r = reply.results.device_details;
    device::Device d;
    d.id = std::move(id);
    write_reply(d, reply);
    d.last_seen = util::LocalDateTime::now();
    d.processing_started_time = util::LocalDateTime::now();
    d.supports_ai = bridge::has_capability(r.capabilities, kSupportsAi);
    if (d.supports_ai) d.ai_features = device::AiFeatures{.kestrino_ip = kestrino_ip_of(r)};
    return d;
}

constexpr std::string_view kUnexpectedResult = "Unexpected operation result occured";
constexpr std::string_view kBusy = "Device is busy. Please retry";
constexpr std::string_view kNotAuthorized =
    "Invalid user name and password. Please enter a valid combination of user name and password";
constexpr std::string_view kInvalidRights =
    "Not enough rights to change the settings. Please enter login data with suitable rights to change the settings";

// A device's refusal, in the words the user is told.
util::Error refusal(std::string_view text) { return util::Error{std::string{text}}; }

// Tells whether a request needs the wait for new network settings. A new name or login does not
// count, so renaming a device leaves its record open to the next discovery reply.
bool changes_network(const device::Device& d, const DeviceConfigureOptions& options) {
    return options.ip != d.ip || options.subnet_mask != d.subnet_mask || options.default_gateway != d.default_gateway ||
           options.network_method != d.network_method;
}

// What a device's later discovery replies may add beyond a longer name: addresses up to 8 bytes
// longer each, another method name (up to 9) and another state and status value (up to 28).
constexpr std::ptrdiff_t kReplyGrowth = 64;
// Every request id has this length; the one sent is made only once the request may go.
constexpr std::string_view kRequestIdOfLength = "00000000-0000-0000-0000-000000000000";

// The length of a text as the library writes it into a message's JSON.
std::ptrdiff_t json_text_size(std::string_view text) {
    // The dump adds two quotes, which are taken off again, and escapes what JSON requires: the 8
    // characters of Line "3" count as 10. Invalid UTF-8 is replaced instead of throwing, so any
    // name can be measured.
    const auto written = nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return static_cast<std::ptrdiff_t>(written.size()) - 2;
}

}  // namespace

// Turns a device's answer into success or the text for the user. The switch has no default, so a
// compiler that checks enum switches can point out a new result that has no case here.
util::Result<void> configure_outcome(OperationResult result) {
    switch (result) {
        case OperationResult::Accepted: return {};
        case OperationResult::Error: return refusal("Error while processing the command. Please retry");
        case OperationResult::Busy: return refusal(kBusy);
        case OperationResult::InvalidNetworkConfig: return refusal("Error while changing the network settings. Please retry");
        case OperationResult::InvalidUserName: return refusal("Error while changing the device name. Please retry");
        case OperationResult::NotAuthorized: return refusal(kNotAuthorized);
        case OperationResult::InvalidRights: return refusal(kInvalidRights);
        case OperationResult::ReservedIp:
            return refusal("Error changing network settings. Reserved IP. Please try again with another one.");
        // These results, and a number outside the enum, end in the general text below the switch.
        case OperationResult::Unknown:
        case OperationResult::NotSupported: break;
    }
    return refusal(kUnexpectedResult);
}

// Works like configure_outcome, but NotSupported has its own text here, while the results about
// network settings and names make no sense for localizing and get the general text.
util::Result<void> localize_outcome(OperationResult result) {
    switch (result) {
        case OperationResult::Accepted: return {};
        case OperationResult::Error: return refusal("Error while processing localizing. Please retry");
        case OperationResult::Busy: return refusal(kBusy);
        case OperationResult::NotSupported: return refusal("Localize is not supported");
        case OperationResult::NotAuthorized: return refusal(kNotAuthorized);
        case OperationResult::InvalidRights: return refusal(kInvalidRights);
        case OperationResult::Unknown:
        case OperationResult::InvalidNetworkConfig:
        case OperationResult::InvalidUserName:
        case OperationResult::ReservedIp: break;
    }
    return refusal(kUnexpectedResult);
}

// Waits for the text that forward_reply sends, or for the timer, whichever comes first. Running
// out of time gives an error of kind unavailable, and a text that cannot be parsed gives the parse
// error with added context. The receiver belongs to this coroutine and goes with it.
asio::awaitable<util::Result<DeviceResponse>> await_device_response(util::OneshotReceiver<std::string> receiver,
                                                                    std::chrono::steady_clock::duration wait) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer{ex, wait};
    // wait_for_one cancels the other operation once one has completed, and the group resumes here
    // only after both have ended, so neither outlives this call.
    auto [order, receive_error, text, timer_error] =
        co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, receiver.receive(), asio::deferred),
                                                         timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::deferred);
    (void)order;
    (void)timer_error;
    // A text that came together with the timer's end is taken all the same.
    if (receive_error || !text) co_return util::Error{std::string{kRequestTimedOut}, util::ErrorKind::unavailable};
    // dispatch_event has parsed this text once already, but the oneshot carries the raw text, so
    // the waiting side parses it again.
    auto reply = parse_device_response(*text);
    if (!reply) co_return std::move(reply).error().context(std::string{kFailedToParseResponse});
    co_return std::move(*reply);
}

// Accepts whatever util::parse_uuid accepts; the rest only finds the reason for a refusal. It
// looks at the length first, then at the characters from the left, and names the first fault it
// meets.
util::Result<boost::uuids::uuid> parse_request_id(std::string_view text) {
    if (auto id = util::parse_uuid(text)) return *id;
    // Says what is wrong, for the log line.
    std::string_view body = text;
    // A prefix of 9 characters and a hyphenated id of 36 make 45; the braced form is 36 plus two
    // braces, 38. Both are cut down to the bare id, so the positions reported below count from its
    // start and not from the start of the text.
    if (body.size() == 45 && (body.substr(0, 9) == "urn:uuid:")) {
        body.remove_prefix(9);
    } else if (body.size() == 38 && body.front() == '{' && body.back() == '}') {
        body = body.substr(1, 36);
    } else if (body.size() != 36 && body.size() != 32) {
        return util::Error{fmt::format("invalid length: expected length 32 for simple format, found {}", text.size())};
    }
    const bool hyphenated = body.size() == 36;
    if (!hyphenated && body.size() != 32) {
        return util::Error{fmt::format("invalid length: expected length 32 for simple format, found {}", body.size())};
    }
    for (std::size_t i = 0; i < body.size(); ++i) {
        const char c = body[i];
        // The hyphens of the 8-4-4-4-12 form stand at these indices. Messages count from 1, so a
        // wrong character at index 8 is reported at 9.
        if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
            if (c != '-') return util::Error{fmt::format("invalid group separator at {}: expected `-`", i + 1)};
            continue;
        }
        if (util::hex_digit_value(c) < 0) {
            // The character comes from the device: quoted with escapes, so it cannot break a log line.
            return util::Error{fmt::format("invalid character: expected an optional prefix of `urn:uuid:` followed by "
                                           "[0-9a-fA-F-], found {} at {}",
                                           util::debug_quoted(std::string_view{&c, 1}), i + 1)};
        }
    }
    // Reached when each character passes but parse_uuid has still refused the text.
    return util::Error{"invalid format"};
}

// An empty clock falls back to the local time. The clock times only an accepted configuration and
// its time-out; last_seen, the scan time and the notifications read the local time directly, so a
// substituted clock does not move them.
DiscoveryService::DiscoveryService(std::shared_ptr<device::DeviceRegistry> registry,
                                   std::shared_ptr<HostAdapters> adapters, asio::thread_pool& blocking,
                                   std::shared_ptr<spdlog::logger> log, ReachabilityCheck reachability,
                                   Clock clock, DiscoveryConfig config)
    : registry_{std::move(registry)},
      adapters_{std::move(adapters)},
      log_{std::move(log)},
      reachability_{std::move(reachability)},
      clock_{clock ? std::move(clock) : Clock{&util::LocalDateTime::now}},
      config_{config},
      protocol_{blocking, log_},
      new_devices_{config.new_devices},
      discovered_lines_{config.flood_lines},
      removed_lines_{config.flood_lines},
      updated_lines_{config.flood_lines},
      invalid_uuid_lines_{config.flood_lines} {
    if (!registry_ || !adapters_ || !log_) throw std::invalid_argument{"discovery needs a registry, adapters and a logger"};
    // Gives the status a valid time before the first scan has been sent.
    last_scan_time_ = util::LocalDateTime::now();
}

// Reads the adapters for the first time and starts the protocol on them. The lock is held
// throughout, so a reader of the list does not see the protocol, the registry and the stored list
// disagree. The list is moved into nics_ last, because the two calls before still need it.
void DiscoveryService::start_protocol() {
    std::lock_guard lock{nics_mutex_};
    auto nics = adapters_->read_host_nics();
    protocol_.restart(to_ffi_network_card_infos(nics));
    registry_->set_host_addresses(host_addresses(nics));
    nics_ = std::move(nics);
    shared_nics_ = std::make_shared<const std::vector<NicInfo>>(nics_);
}

// Runs the service until the stop. The first adapter read is awaited before any loop starts, so
// the event loop finds shared_nics_ filled and the adapter watch has a list to compare with.
asio::awaitable<void> DiscoveryService::run(util::CancellationToken stop) {
    auto ex = co_await asio::this_coro::executor;
    // The adapter read asks the kernel and reads files: a job for the blocking pool.
    co_await util::spawn_blocking(protocol_.blocking(), [this] { start_protocol(); }, "host adapter read");
    // Each loop's failure is kept and logged in the loops' order once they have ended; a loop
    // still running after the grace is named by the group and left to end on its own.
    auto failures = std::make_shared<LoopFailures>();
    util::TaskGroup loops{log_};
    // The number passed to keep_failure is the slot of the failure, and so its place in the log at
    // the end.
    loops.spawn(ex, keep_failure(event_loop(stop), failures, 0), "event loop");
    loops.spawn(ex, keep_failure(auto_scan_loop(stop), failures, 1), "auto-scan loop");
    loops.spawn(ex, keep_failure(nic_watch_loop(stop), failures, 2), "adapter watch");
    loops.spawn(ex, keep_failure(device_timeout_loop(stop), failures, 3), "device time-out check");
    loops.spawn(ex, keep_failure(pending_request_cleanup_loop(stop), failures, 4), "pending-request clean-up");
    // The loops end at the stop, or each earlier by a failure; the grace counts from the stop.
    const bool ended = co_await util::until_cancelled(stop, loops.join(std::chrono::steady_clock::duration::max()));
    // ended is false when the stop came while loops were still running; only then does the grace
    // apply. The failures are held by shared_ptr, so a loop that outlasts the grace can still
    // store its own.
    if (!ended) co_await loops.join(config_.shutdown_grace);
    for (const auto& failure : failures->take()) log_->error("Failed to await {}", failure);
    // Comes after the loops, since the adapter watch could otherwise ask for a new creation; after
    // this call a later creation ends at once.
    protocol_.stop_creation();
    log_->info("Discovery service stopped");
}

// Fetches batches of texts and dispatches them one by one in arrival order. This is the only loop
// that calls dispatch_event, which lets that method reuse reply_ without a lock.
asio::awaitable<void> DiscoveryService::event_loop(util::CancellationToken stop) {
    auto wait = [this] { return protocol_.next_events(); };
    // A poll that finished after the cancellation still hands its texts over; they are dropped.
    auto work = [this, stop](std::vector<std::string> texts) -> asio::awaitable<void> {
        for (const auto& text : texts) {
            // Checked before each text, because a batch can hold up to 128 and the stop should not
            // wait for all of them.
            if (stop.is_cancelled()) break;
            dispatch_event(text);
        }
        co_return;
    };
    co_await util::wait_then_work(std::move(stop), std::move(wait), std::move(work));
}

asio::awaitable<void> DiscoveryService::auto_scan_loop(util::CancellationToken stop) {
    auto work = [this]() -> asio::awaitable<void> {
        co_await protocol_.send_discovery_request();
        // Locked only after the send has been awaited, so the mutex is not held across a
        // suspension. As the send does not fail its caller, the time moves even when the protocol
        // was unavailable and nothing went out.
        std::lock_guard lock{scan_mutex_};
        last_scan_time_ = util::LocalDateTime::now();
    };
    co_await util::pause_then_work(std::move(stop), kScanInterval, std::move(work));
}

asio::awaitable<void> DiscoveryService::nic_watch_loop(util::CancellationToken stop) {
    // The adapter read asks the kernel and reads files: a job for the blocking pool.
    auto work = [this]() -> asio::awaitable<void> {
        co_await util::spawn_blocking(protocol_.blocking(), [this] { check_nic_changes(); });
    };
    co_await util::pause_then_work(std::move(stop), kScanInterval, std::move(work));
}

// Each second looks for silent devices and then reports what the budgets left out, so a flood
// gives at most one summary per kind each second instead of a line per message.
asio::awaitable<void> DiscoveryService::device_timeout_loop(util::CancellationToken stop) {
    auto work = [this]() -> asio::awaitable<void> {
        check_device_timeouts();
        report_flood();
        co_return;
    };
    co_await util::pause_then_work(std::move(stop), kScanInterval, std::move(work));
}

asio::awaitable<void> DiscoveryService::pending_request_cleanup_loop(util::CancellationToken stop) {
    auto work = [this]() -> asio::awaitable<void> {
        remove_abandoned_requests();
        co_return;
    };
    co_await util::pause_then_work(std::move(stop), kCleanupInterval, std::move(work));
}

// Sorts one received text. A discovery reply goes to the registry; anything else must be a
// device's answer with a valid request id, or it is dropped. The common discovery case is tried
// first, so it does not pay for the general parse.
void DiscoveryService::dispatch_event(const std::string& text) {
    if (text.empty()) return;  // an idle poll: ten a second, not worth a parse
    // Read into the one reused record: a fleet's replies allocate nothing once its texts fit.
    if (read_discovery_response(text, reply_)) {
        handle_discovery_response(reply_);
        return;
    }
    auto reply = parse_device_response(text);
    if (!reply) return;
    auto id = parse_request_id(reply->id);
    if (!id) {
        // The budget limits only the log line; the reply is dropped either way.
        if (invalid_uuid_lines_.take()) log_->info("Invalid uuid {}", id.error().message());
        return;
    }
    if (reply->results.configuration) {
        handle_configuration_response(*reply);
        // Only an acceptance wakes the waiting configure_device. A refusal reaches the user as a
        // notification from the handler above, and the request itself then ends by its time-out.
        if (*reply->results.configuration == OperationResult::Accepted) forward_reply(*id, text);
    } else if (reply->results.localize) {
        // Every localize result is forwarded, refusals too, because localize_device turns it into
        // the reply for its caller.
        forward_reply(*id, text);
    }
}

// Moves a configuration on by the device's answer. An acceptance of a network change sets
// is_processing and starts its time; an acceptance of a mere rename leaves the marks clear; a
// refusal clears should_process and tells the user why. An answer of an unlisted device gives only
// a notification.
void DiscoveryService::handle_configuration_response(const DeviceResponse& reply) {
    const auto id = reply.article_number + "_" + reply.serial_number;
    // Read before the marks are cleared, because should_process and is_rebooting are still needed
    // from the earlier state below.
    const auto before = registry_->get(id);
    if (!before) {
        queue_notification(std::string{kDeviceNotFoundMessage});
        return;
    }
    registry_->update(id, [](device::Device& d) {
        d.is_processing = false;
        d.is_rebooting = false;
    });
    const auto result = reply.results.configuration.value_or(OperationResult::Unknown);
    if (result == OperationResult::Accepted) {
        if (updated_lines_.take()) log_->info("Updated device {}", device::debug_form(*before));
        // Set by configure_device only when the network settings change. From here
        // handle_discovery_response waits for the new settings, for a restart or for the time-out.
        if (before->should_process) {
            const auto now = clock_();
            registry_->update(id, [&](device::Device& d) {
                d.is_processing = true;
                d.is_rebooting = before->is_rebooting;
                d.processing_started_time = now;
            });
        }
        return;
    }
    // The device refused: no change is coming, so its replies may update the record again.
    bool cleared = false;
    registry_->update(id, [&](device::Device& d) {
        if (d.is_processing) return;
        d.should_process = false;
        cleared = true;
    });
    // Done after the registry update has returned, so notes_mutex_ is not taken inside an update
    // callback.
    if (cleared) forget_requested(id);
    // The acceptance has returned above, so configure_outcome gives an error here and reading it
    // is valid.
    queue_notification(configure_outcome(result).error().message());
}

// Refuses a configure request whose datagram, or whose device's later discovery replies, would
// pass the datagram limit. It measures the request with an empty name and a full-length id; what
// is left is the room for the name. All sizes are those of the JSON text, escapes included.
util::Result<void> DiscoveryService::check_name_fits(const device::Device& stored,
                                                     const DeviceConfigureOptions& options) const {
    const auto max = static_cast<std::ptrdiff_t>(bridge::kMaxDatagramSize);
    const auto request = bridge::configuration_request_length(
        stored.article_number, stored.serial_number, options.ip.to_string(), options.subnet_mask.to_string(),
        options.default_gateway.to_string(), "", static_cast<std::int8_t>(options.network_method), options.username,
        options.password, std::string{kRequestIdOfLength});
    // Values that the library refuses are sent (and refused) as before.
    if (!request) return {};
    if (static_cast<std::ptrdiff_t>(*request) > max)
        return util::Error{fmt::format("The user name and password are too long: the configure request would pass "
                                       "{} bytes",
                                       max),
                           util::ErrorKind::invalid_input};
    // Signed arithmetic lets the room go below zero. Were the limit 1000, a request of 300 would
    // leave 700; a last reply of 900 with an old name of 10 then lowers this to 1000 - 890 - 64 =
    // 46, so a name of 46 bytes passes and one of 47 does not.
    auto room = max - static_cast<std::ptrdiff_t>(*request);
    const auto name_size = json_text_size(options.name);
    const auto old_name_size = json_text_size(stored.name);
    // Stays empty until a discovery reply with a known size has come; then only the request limits
    // the name. A name that is no longer than the old one is not held to the reply limit either.
    std::optional<std::uint32_t> reply_size;
    {
        std::lock_guard lock{notes_mutex_};
        if (auto it = notes_.find(stored.id); it != notes_.end()) reply_size = it->second.reply_size;
    }
    // A reply that carries a longer name must still fit, with room for the rest of it to grow.
    if (reply_size && name_size > old_name_size)
        room = std::min(room, max - (static_cast<std::ptrdiff_t>(*reply_size) - old_name_size) - kReplyGrowth);
    if (name_size <= room) return {};
    return util::Error{fmt::format("The name is too long: this device takes a name of at most {} bytes",
                                   std::max<std::ptrdiff_t>(room, 0)),
                       util::ErrorKind::invalid_input};
}

// Tells whether a discovery reply already shows what configure_device asked for, which ends a
// configuration even without a restart seen. Without a noted request the answer is false.
bool DiscoveryService::carries_requested_settings(const std::string& id, const DeviceDetails& details) const {
    std::lock_guard lock{notes_mutex_};
    const auto it = notes_.find(id);
    if (it == notes_.end() || !it->second.requested) return false;
    const auto& wanted = *it->second.requested;
    const auto& network = details.network;
    // A device that still answers with the old method has not changed yet, even if its addresses
    // match.
    if (network.method != wanted.network_method) return false;
    // Under DHCP the addresses are the server's to choose.
    return wanted.network_method == NetworkMethod::Dhcp ||
           (network.ip == wanted.ip && network.mask == wanted.subnet_mask && network.gateway == wanted.default_gateway);
}

// The limit itself counts as over. The time is cut to whole milliseconds, so with a limit of 5000
// ms, 4999.9 ms is not yet a time-out and 5000 ms is.
bool DiscoveryService::configuration_timed_out(const util::LocalDateTime& processing_started) const {
    const auto running =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_().instant() - processing_started.instant());
    return running >= config_.configuration_timeout;
}

// Clears the wanted settings but keeps the note, since its reply_size is still needed by
// check_name_fits.
void DiscoveryService::forget_requested(const std::string& id) {
    std::lock_guard lock{notes_mutex_};
    if (auto it = notes_.find(id); it != notes_.end()) it->second.requested.reset();
}

// Logs a warning for each count that is not zero and nothing in a quiet second.
void DiscoveryService::report_flood() {
    if (const auto dropped = protocol_.take_dropped_events())
        log_->warn("Dropped {} received discovery messages: they came faster than they could be handled", dropped);
    if (const auto ignored = new_devices_.take_left_out())
        log_->warn("Ignored {} replies of devices not listed yet: too many new devices in a short time", ignored);
    const std::pair<std::string_view, RateBudget*> budgets[] = {{"Discovered device", &discovered_lines_},
                                                                {"Removed device", &removed_lines_},
                                                                {"Updated device", &updated_lines_},
                                                                {"Invalid uuid", &invalid_uuid_lines_}};
    for (const auto& [line, budget] : budgets) {
        if (const auto left_out = budget->take_left_out())
            log_->warn("Left out {} \"{}\" lines: too many in a short time", left_out, line);
    }
}

// Checks the name, marks the record, notes the wanted settings, then sends and waits for the
// acceptance. Success means that the device accepted the request, not that the new settings are in
// force; that comes later as a notification.
asio::awaitable<util::Result<void>> DiscoveryService::configure_device(std::string id, DeviceConfigureOptions options) {
    const auto stored = registry_->get(id);
    if (!stored) co_return util::Error{std::string{kDeviceNotFoundMessage}, util::ErrorKind::not_found};
    if (auto fits = check_name_fits(*stored, options); !fits) co_return std::move(fits).error();
    const bool should_process = changes_network(*stored, options);
    // Set before the request goes out, so a discovery reply that arrives before the acceptance
    // does not overwrite the record.
    registry_->update(id, [&](device::Device& d) { d.should_process = should_process; });
    {
        std::lock_guard lock{notes_mutex_};
        auto& requested = notes_[id].requested;
        if (should_process) {
            requested = RequestedNetwork{.ip = options.ip,
                                         .subnet_mask = options.subnet_mask,
                                         .default_gateway = options.default_gateway,
                                         .network_method = options.network_method};
        } else {
            // A request without a network change drops the wanted settings of an earlier one,
            // which would otherwise be compared with later replies.
            requested.reset();
        }
    }
    // Registered before sending, so that even an immediate reply finds its sender.
    auto [request_id, receiver] = register_request();
    co_await protocol_.send_configuration_request(stored->article_number, stored->serial_number, options.ip,
                                                  options.subnet_mask, options.default_gateway,
                                                  std::move(options.name), options.network_method,
                                                  std::move(options.username), std::move(options.password),
                                                  boost::uuids::to_string(request_id));
    // The result inside is not looked at, because dispatch_event forwards a configuration reply
    // only when it is Accepted.
    auto reply = co_await await_device_response(std::move(receiver));
    if (!reply) co_return std::move(reply).error().context(std::string{kInvalidConfigureResponse});
    co_return util::Result<void>{};
}

// Sends and waits like configure_device but changes neither record nor notes, so discovery replies
// keep updating the device meanwhile.
asio::awaitable<util::Result<void>> DiscoveryService::localize_device(std::string id, DeviceLocalizeOptions options) {
    const auto stored = registry_->get(id);
    if (!stored) co_return util::Error{std::string{kDeviceNotFoundMessage}, util::ErrorKind::not_found};
    auto [request_id, receiver] = register_request();
    co_await protocol_.send_localize_request(stored->article_number, stored->serial_number,
                                             std::move(options.username), std::move(options.password),
                                             boost::uuids::to_string(request_id));
    auto reply = co_await await_device_response(std::move(receiver));
    if (!reply) co_return std::move(reply).error().context(std::string{kInvalidLocalizeResponse});
    // The id matched, but the reply carries no localize result, so there is nothing to report as
    // success or refusal.
    if (!reply->results.localize) co_return util::Error{std::string{kInvalidLocalizeResponse}};
    co_return localize_outcome(*reply->results.localize);
}

// Hands a reply to the request waiting under its id. An id without an entry is ignored, as for a
// second reply or one that comes after the clean-up.
void DiscoveryService::forward_reply(const boost::uuids::uuid& id, const std::string& text) {
    std::optional<util::OneshotSender<std::string>> sender;
    {
        std::lock_guard lock{pending_mutex_};
        auto it = pending_requests_.find(id);
        if (it == pending_requests_.end()) return;
        // Taken out under the lock and used after it, so waking the receiver does not happen while
        // pending_mutex_ is held. Erasing the entry makes the first reply the only one delivered.
        sender.emplace(std::move(it->second));
        pending_requests_.erase(it);
    }
    (void)sender->send(text);
}

// Stores the sender under a new id and returns the id with the matching receiver. The check for a
// free id and the insertion share one lock, so two requests cannot take the same id.
std::pair<boost::uuids::uuid, util::OneshotReceiver<std::string>> DiscoveryService::register_request() {
    // One generator per thread: it has state that must not be used by two threads at once, and
    // seeding it for each request would be wasteful.
    thread_local boost::uuids::random_generator generate;
    auto [sender, receiver] = util::make_oneshot<std::string>();
    std::lock_guard lock{pending_mutex_};
    auto id = generate();
    while (pending_requests_.contains(id)) id = generate();
    pending_requests_.emplace(id, std::move(sender));
    return {id, std::move(receiver)};
}

// A request that times out leaves its sender in the map, since only a reply erases it. This sweep
// removes the entries whose receiver side is closed and keeps the map from growing.
void DiscoveryService::remove_abandoned_requests() {
    std::lock_guard lock{pending_mutex_};
    std::erase_if(pending_requests_, [](const auto& entry) { return entry.second.is_closed(); });
}

void DiscoveryService::queue_notification(std::string message) {
    auto now = util::LocalDateTime::now();
    std::lock_guard lock{notifications_mutex_};
    notifications_.push_back(AppNotification{.creation_time = now, .message = std::move(message)});
}

// Lists a new device or refreshes a known one. While a configuration is open, a known device's
// reply moves only last_seen and the noted size, until the change is done or timed out; after that
// the reply is written in full and the reachability check is called.
void DiscoveryService::handle_discovery_response(const DiscoveryResponse& reply) {
    const auto& details = reply.results.device_details;
    const auto id = device_id(details);
    // What the reply's handling needs of a listed device, read as its last_seen moves: a reply
    // of a known device copies no record.
    struct Listed {
        bool is_processing;
        bool is_rebooting;
        bool should_process;
        util::LocalDateTime processing_started_time;
    };
    // Stays empty when the registry has no such device, because update then does not run the
    // callback; this doubles as the test for a new device.
    std::optional<Listed> stored;
    registry_->update(id, [&](device::Device& d) {
        d.last_seen = util::LocalDateTime::now();
        stored = Listed{d.is_processing, d.is_rebooting, d.should_process, d.processing_started_time};
    });
    if (!stored && !new_devices_.take()) return;  // listed at one of its next replies
    // Noted before any of the returns below, so the size stays current during a configuration as
    // well.
    if (reply.datagram_size) {
        std::lock_guard lock{notes_mutex_};
        notes_[id].reply_size = *reply.datagram_size;
    }
    if (!stored) {
        auto fresh = new_device(reply, id);
        if (discovered_lines_.take()) log_->info("Discovered device {}", device::debug_form(fresh));
        registry_->upsert(std::move(fresh));
    } else {
        if (stored->is_processing) {
            // Done when the device is back after its restart, or answers with the new settings at
            // once; over its time the configuration ends, answering or not.
            if (stored->is_rebooting || carries_requested_settings(id, details)) {
                // is_rebooting counts because check_device_timeouts sets it when a device under
                // configuration falls silent: a reply after that means it is back.
                queue_notification(std::string{kConfigurationChangedMessage});
            } else if (configuration_timed_out(stored->processing_started_time)) {
                // Told as a time-out, yet the reply is still written below, so the record shows
                // the settings that the device really has.
                queue_notification(std::string{kConfigurationTimeoutMessage});
            } else {
                return;  // a reconfiguration is under way: only last_seen moves
            }
        } else if (stored->should_process) {
            return;  // its acceptance has not come yet
        }
        forget_requested(id);
        const auto kestrino_ip = kestrino_ip_of(details);
        // Separates a reply without AI status, which keeps the stored address, from a status
        // without a connection, which clears it.
        const bool has_ai_status = details.ai_gateway_status.has_value();
        registry_->update(id, [&](device::Device& d) {
            write_reply(d, reply);
            if (has_ai_status && d.ai_features) d.ai_features->kestrino_ip = kestrino_ip;
        });
    }
    if (reachability_) {
        // The shared list is immutable and replaced as a whole on a change, so holding the pointer
        // is enough: the lock is released before the check runs, and no list is copied for each
        // reply.
        std::shared_ptr<const std::vector<NicInfo>> nics;
        {
            std::lock_guard lock{nics_mutex_};
            nics = shared_nics_;
        }
        reachability_(id, details.network.ip, registry_, *nics);
    }
}

// Decides what silence means for each stale device. One under configuration is taken to be
// restarting until its time is over, a favourite is kept and marked missing, and any other is
// removed with its note.
void DiscoveryService::check_device_timeouts() {
    for (const auto& d : registry_->stale_devices()) {
        if (d.is_processing) {
            // Marked even when the time is already over; within the time, the next reply then
            // counts as the return from the restart.
            registry_->update(d.id, [](device::Device& r) { r.is_rebooting = true; });
            if (!configuration_timed_out(d.processing_started_time)) continue;
            // Over: should the device come back, its replies show what it has.
            registry_->update(d.id, [](device::Device& r) {
                r.is_processing = false;
                r.is_rebooting = false;
                r.should_process = false;
            });
            forget_requested(d.id);
            queue_notification(std::string{kConfigurationTimeoutMessage});
        } else if (d.is_favorite) {
            // A device already marked missing is skipped, so the user is told once and the detail
            // is not added again at each pass.
            if (d.is_missing || d.is_rebooting) continue;
            registry_->update(d.id, [](device::Device& r) {
                r.is_missing = true;
                r.status_string_details.emplace_back(kDeviceNotAvailableDetail);
            });
            queue_notification(std::string{kDeviceGoneMessage});
        } else {
            if (d.is_rebooting) continue;
            if (removed_lines_.take()) log_->info("Removed device {}", device::debug_form(d));
            registry_->remove(d.id);
            {
                // The note goes with the record; a device that returns starts without an old reply
                // size or old wanted settings.
                std::lock_guard lock{notes_mutex_};
                notes_.erase(d.id);
            }
            queue_notification(std::string{kDeviceGoneMessage});
        }
    }
}

// Compares the adapters with the stored list and restarts the protocol on a change. Like
// start_protocol, it holds the lock during the read, so the comparison and the replacement belong
// together.
void DiscoveryService::check_nic_changes() {
    std::lock_guard lock{nics_mutex_};
    auto fresh = adapters_->read_host_nics();
    // When a creation is still running, the method returns below before nics_ is replaced. The
    // lists therefore still differ at the next pass, which then restarts the protocol; storing the
    // new list early would lose the change.
    if (fresh == nics_) return;
    log_->info("NICs changed");
    // A creation for the old list still running is stopped first; the change is seen again next pass.
    if (protocol_.abandon_creation()) return;
    // Reached only when no creation was running, since restart refuses a new one while another is
    // in progress.
    registry_->set_host_addresses(host_addresses(fresh));
    nics_ = std::move(fresh);
    shared_nics_ = std::make_shared<const std::vector<NicInfo>>(nics_);
    protocol_.restart(to_ffi_network_card_infos(nics_));
}

// is_active is fixed: it does not tell whether the scan loop is running or the protocol is
// available, which protocol_state reports.
AutoScannerStatus DiscoveryService::auto_scanner_status() const {
    std::lock_guard lock{scan_mutex_};
    return AutoScannerStatus{.is_active = true, .last_scan_time = last_scan_time_, .scan_interval_ms = 1000};
}

std::vector<NicInfo> DiscoveryService::nic_list() const {
    std::lock_guard lock{nics_mutex_};
    return nics_;
}

// Hands over the queued notifications and leaves the queue empty in one step under the lock, so
// each goes to one caller only and none queued meanwhile is lost.
std::vector<AppNotification> DiscoveryService::take_notifications() {
    std::lock_guard lock{notifications_mutex_};
    return std::exchange(notifications_, {});
}

ProtocolState DiscoveryService::protocol_state() const { return protocol_.state(); }

}  // namespace kestrino::service::discovery
