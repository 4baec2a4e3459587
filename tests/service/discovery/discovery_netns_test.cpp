// The whole discovery service in the hub namespace of the test bed, against the simulated device
// in the device namespace.

#include "service/discovery/discovery_service.hpp"

#include "service/discovery/discovery_fixture.hpp"
#include "service/discovery/reachability.hpp"
#include "testbed/netns.hpp"
#include "testbed/udp_peer.hpp"
#include "support/scoped_env.hpp"
#include "util/async_helpers.hpp"
#include "util/task.hpp"

#include <nlohmann/json.hpp>

#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace kestrino::service::discovery {
namespace {

using namespace std::chrono_literals;
using namespace kestrino::testbed;
using test::eventually;
using test::kSampleId;

NicInfo hub_card0() {
    return NicInfo{.name = std::string{kHubLink0},
                   .mac = "02:00:00:00:00:01",
                   .addresses = {NicAddress{.ip = boost::asio::ip::make_address_v4(std::string{kHubCard0}),
                                            .subnet_mask = boost::asio::ip::make_address_v4(std::string{kMask})}},
                   .gateways = {Ipv4{}}};
}

NicInfo hub_card1() {
    return NicInfo{.name = std::string{kHubLink1},
                   .mac = "02:00:00:00:01:01",
                   .addresses = {NicAddress{.ip = boost::asio::ip::make_address_v4(std::string{kHubCard1}),
                                            .subnet_mask = boost::asio::ip::make_address_v4(std::string{kMask})}},
                   .gateways = {Ipv4{}}};
}

// Three kinds of threads meet here: the test thread, runner_, which drives io_ and with it the
// service's coroutine, and the workers of blocking_. A test calls start_service before anything
// that goes through run(), then starts, restarts or resets the simulator to change what the
// service hears, and watches the registry, the log and the notices with eventually().
class DiscoveryOnTheWire : public NetnsTest {
protected:
    // The order matters: cancelling lets the service's run() return, which sets ended_ and leaves
    // io_ without work, and only then can the runner thread be joined. A test that never started
    // the service has no joinable thread and skips the wait.
    void TearDown() override {
        stop_.cancel();
        if (runner_.joinable()) {
            EXPECT_TRUE(eventually([&] { return ended_.load(); }, 10s));
            runner_.join();
        }
        // With the runner joined, no coroutine is being driven any more. The service works with a
        // reference to the pool, so it is released here while blocking_ still exists.
        service_.reset();
        simulator_.reset();
    }

    // The service's blocking workers live in the hub namespace, so the sockets that the library
    // opens on them belong to it.
    void start_service(bool check_reachability = false, DiscoveryConfig config = {}) {
        // A thread inherits the network namespace of the thread that creates it, and the pool
        // creates its workers in its constructor. Building it inside run_in is therefore what
        // places all three workers in the hub namespace.
        blocking_ = run_in(bed().hub(), [] { return std::make_unique<boost::asio::thread_pool>(3); });
        // Pings start on the pool's workers, so they leave from the hub namespace as well.
        // Built and run in the hub namespace too: the adapter reader sees the namespace of its thread.
        std::shared_ptr<HostAdapters> adapters = system_adapters_ ? system_adapters_ : std::shared_ptr<HostAdapters>{adapters_};
        service_ = run_in(bed().hub(), [&] {
            return std::make_shared<DiscoveryService>(
                registry_, adapters, *blocking_, log_,
                check_reachability ? system_reachability_check(*blocking_) : ReachabilityCheck{}, Clock{}, config);
        });
        // The coroutine takes what it needs as parameters instead of captures: parameters are kept
        // in the coroutine frame, while the lambda object is gone as soon as start_service
        // returns. The shared_ptr copy keeps the service alive while it runs, and ended refers to
        // a member of the fixture, which outlives the runner.
        auto run = [](std::shared_ptr<DiscoveryService> service, util::CancellationToken stop,
                      std::atomic<bool>& ended) -> boost::asio::awaitable<void> {
            co_await service->run(std::move(stop));
            // Reached only when run() returns normally; an exception would skip it, and TearDown
            // would then report that the service did not end.
            ended = true;
        };
        // Spawned before the thread starts, so io_ already has work when io_.run() is called. With
        // nothing queued, run() would return at once and the service would not be driven.
        util::spawn(io_.get_executor(), run(service_, stop_, ended_));
        runner_ = std::thread{[this] {
            // The namespace belongs to the thread, not to the process, so the runner has to enter
            // the hub itself before it handles anything; the test thread stays where it is.
            detail::enter_netns(bed().hub());
            io_.run();
        }};
    }

    // Calling this again replaces the device: the old process is ended, and the new one answers
    // under the same id with other settings, so the registry sees one device that changed. The
    // script words follow the fixed arguments. Waiting for "ready" keeps a slow process start out
    // of the time a test gives the service.
    void start_device(const std::string& name = "Simulated device", const std::vector<std::string>& script = {},
                      std::string_view card = kDeviceCard0) {
        simulator_.reset();
        std::vector<std::string> args{"--card", std::string{card} + "/" + std::string{kMask}, "--name", name};
        args.insert(args.end(), script.begin(), script.end());
        simulator_.emplace(bed().device(), DEVSCOUT_DEVICE_SIMULATOR, args);
        ASSERT_TRUE(simulator_->wait_for_line("ready"));
    }

    // Runs the task on io_, where the service itself runs, and blocks the test thread until the
    // result is there. It is the runner thread that drives io_, so the service must have been
    // started.
    template <class T>
    T run(boost::asio::awaitable<T> task) {
        return util::test::run_guarded(io_.get_executor(), std::move(task));
    }

    // The device's options as they stand, with a login.
    DeviceConfigureOptions current_options() {
        // value() throws when the device is not registered, so tests wait for the device first.
        // Starting from the registered values means that a test which alters one field asks for
        // that change alone.
        const auto d = device().value();
        return DeviceConfigureOptions{.name = d.name,
                                      .network_method = d.network_method,
                                      .ip = d.ip,
                                      .default_gateway = d.default_gateway,
                                      .subnet_mask = d.subnet_mask,
                                      .username = "operator",
                                      .password = kPassword};
    }

    // Asks the device for a new address and name, with a login.
    util::Result<void> configure_address(std::string_view ip, std::string name) {
        // The new address is what makes the service follow the change as processing; a change of
        // name alone does not, as NameOnlyChangeNeedsNoProcessing shows.
        auto options = current_options();
        options.ip = boost::asio::ip::make_address_v4(std::string{ip});
        options.name = std::move(name);
        return run(service_->configure_device(std::string{kSampleId}, options));
    }

    // Distinctive enough that finding it in a log line or a notice means it leaked there; the
    // configure and localize tests search for it.
    static constexpr const char* kPassword = "Pw-7f3a91c2";

    // A snapshot taken anew by each call. Changing it does not change the registry; that takes
    // registry_->update().
    std::optional<device::Device> device() { return registry_->get(kSampleId); }

    // Taking the notices empties the service's queue, so they are gathered in notified_ and the
    // whole list is returned. Repeated calls lose nothing, and an earlier notice shows up again in
    // later results until a test clears notified_.
    std::vector<std::string> drained_messages() {
        for (auto& n : service_->take_notifications()) notified_.push_back(n.message);
        return notified_;
    }

    // The notices after waiting for the first: a notice is queued just after the registry change
    // it tells of, so a test that saw the change may look a moment too early.
    std::vector<std::string> messages_once_queued() {
        // The result of the wait is deliberately not checked: if nothing arrives, the list comes
        // back empty and the caller's own expectation fails with a readable difference. The second
        // drain also picks up notices queued since the first, so an unwanted extra one can be
        // noticed.
        eventually([&] { return !drained_messages().empty(); });
        return drained_messages();
    }

    // Declared ahead of service_ and so destroyed after it, since members go in reverse order and
    // the service holds a reference to this pool.
    std::unique_ptr<boost::asio::thread_pool> blocking_;
    std::shared_ptr<test::LineSink> sink_ = std::make_shared<test::LineSink>();
    std::shared_ptr<spdlog::logger> log_ = std::make_shared<spdlog::logger>("kestrino::service::discovery", sink_);
    std::shared_ptr<device::DeviceRegistry> registry_ = std::make_shared<device::DeviceRegistry>(test::quiet_settings());
    // Kept by the test as well as by the service, so that a test can swap the cards with set()
    // while the service is running.
    std::shared_ptr<FixedHostAdapters> adapters_ = std::make_shared<FixedHostAdapters>(std::vector<NicInfo>{hub_card0()});
    // start_service looks at this once, when it builds the service, so it has to be set before
    // that call.
    std::shared_ptr<SystemHostAdapters> system_adapters_;  // when set, used in place of adapters_
    boost::asio::io_context io_;
    // The service's coroutine gets a copy that shares this token's state, which is how cancel() in
    // TearDown reaches it on the other thread.
    util::CancellationToken stop_;
    // Written on the runner thread and polled from the test thread, hence atomic.
    std::atomic<bool> ended_{false};
    std::shared_ptr<DiscoveryService> service_;
    std::thread runner_;
    // Resetting this is how a test makes the device fall silent.
    std::optional<NetnsProcess> simulator_;
    std::vector<std::string> notified_;
};

TEST_F(DiscoveryOnTheWire, FindsTheDeviceFollowsItsChangesAndRemovesItWhenSilent) {
    start_service();
    start_device();
    ASSERT_TRUE(eventually([&] { return device().has_value(); }));
    // The device answers scan after scan, yet the discovery is logged for the first reply only.
    // The check is repeated after the rename below, where the count must still be 1 because the id
    // is the same and the entry is updated in place.
    EXPECT_EQ(sink_->count("info Discovered device Device {"), 1u);
    EXPECT_EQ(device()->name, "Simulated device");
    EXPECT_EQ(device()->ip, boost::asio::ip::make_address_v4(std::string{kDeviceCard0}));
    EXPECT_EQ(device()->ip_of_associated_nic, boost::asio::ip::make_address_v4(std::string{kHubCard0}));
    EXPECT_EQ(service_->nic_list(), std::vector<NicInfo>{hub_card0()});
    EXPECT_EQ(service_->protocol_state(), (ProtocolState{.available = true, .details = ""}));

    start_device("Renamed device");
    ASSERT_TRUE(eventually([&] { return device() && device()->name == "Renamed device"; }));
    EXPECT_EQ(sink_->count("info Discovered device"), 1u);

    simulator_.reset();
    // Taken once the simulator is gone, so the measured span can be shorter than the real silence
    // by the time since the last reply. With up to 1 s between scans, 4 s less 1 s gives the 3 s
    // checked below.
    const auto silent_since = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] { return !device().has_value(); }));
    // Never before 4 whole seconds of silence; the last reply came at most a scan before the end.
    EXPECT_GE(std::chrono::steady_clock::now() - silent_since, 3s);
    EXPECT_EQ(sink_->count("info Removed device Device {"), 1u);
    EXPECT_THAT(messages_once_queued(), testing::ElementsAre(std::string{kDeviceGoneMessage}));
}

TEST_F(DiscoveryOnTheWire, SilentFavouriteIsKeptAsMissingUntilItAnswers) {
    start_service();
    start_device();
    ASSERT_TRUE(eventually([&] { return device().has_value(); }));
    // The mark must be in place before the device falls silent; without it, the pass that finds
    // the device stale removes the entry, as in the test above.
    ASSERT_TRUE(registry_->set_favorite(kSampleId, true));

    simulator_.reset();
    ASSERT_TRUE(eventually([&] { return device() && device()->is_missing; }));
    // The note about the missing device is appended after the device's own status texts, so it is
    // the last element. The next reply replaces the whole list, which is why only "simulated" is
    // left once the device is back.
    EXPECT_EQ(device()->status_string_details.back(), kDeviceNotAvailableDetail);
    EXPECT_THAT(messages_once_queued(), testing::ElementsAre(std::string{kDeviceGoneMessage}));

    start_device();
    ASSERT_TRUE(eventually([&] { return device() && !device()->is_missing; }));
    EXPECT_THAT(device()->status_string_details, testing::ElementsAre("simulated"));
    EXPECT_EQ(sink_->count("info Removed device"), 0u);
}

TEST_F(DiscoveryOnTheWire, DeviceUnderConfigurationIsNotRemovedWhenSilent) {
    start_service();
    start_device();
    ASSERT_TRUE(eventually([&] { return device().has_value(); }));
    // Puts the entry into the state of a running configuration without sending the device
    // anything, so that silence is the only thing the service has to react to.
    ASSERT_TRUE(registry_->update(kSampleId, [](device::Device& d) {
        d.is_processing = true;
        d.processing_started_time = util::LocalDateTime::now();
    }));

    simulator_.reset();
    // The pass that finds it stale marks it rebooting; a device not under configuration would
    // have been removed by that very pass.
    ASSERT_TRUE(eventually([&] { return device() && device()->is_rebooting; }));
    EXPECT_TRUE(device()->is_processing);
    EXPECT_EQ(sink_->count("info Removed device"), 0u);
}

TEST_F(DiscoveryOnTheWire, TakenPortIsReportedAndRetriedUntilItFrees) {
    // Holds the very address and port that the service binds for its card, so creating the
    // protocol fails for as long as this socket is open.
    auto holder = run_in(bed().hub(), [] { return std::make_unique<UdpPeer>(kHubCard0, 33002); });
    start_service();
    const auto failed = ProtocolState{.available = false, .details = std::string{kHubCard0} + ":33002"};
    ASSERT_TRUE(eventually([&] { return service_->protocol_state() == failed; }));
    const auto retry = "error Protocol Initialization Failed... Will retry in 1 sec (" + failed.details + ")";
    // Two lines, not one, show that the attempts go on after a failed retry. count() compares
    // prefixes, so the text has to begin with the level name, as LineSink writes it.
    ASSERT_TRUE(eventually([&] { return sink_->count(retry) >= 2; }));

    holder.reset();
    ASSERT_TRUE(eventually([&] { return service_->protocol_state().available; }));
    EXPECT_EQ(service_->protocol_state().details, "");
    start_device();
    EXPECT_TRUE(eventually([&] { return device().has_value(); }));
}


TEST_F(DiscoveryOnTheWire, RestartIsRefusedWhileCreatingAndAnAbandonedCreationEnds) {
    auto holder = run_in(bed().hub(), [] { return std::make_unique<UdpPeer>(kHubCard0, 33002); });
    start_service();
    const auto details = std::string{kHubCard0} + ":33002";
    ASSERT_TRUE(eventually([&] { return service_->protocol_state().details == details; }));

    // The refusal is visible in the state as well: an empty card list can be served without
    // binding the taken port, as the adapter test below shows, so an accepted restart would have
    // made the protocol available.
    service_->protocol().restart({});
    EXPECT_EQ(sink_->count("warning device_protocol creation in progress!"), 1u);
    EXPECT_TRUE(service_->protocol().abandon_creation());
    // abandon_creation() only asks for the end; the creation stops in its own time on another
    // thread. Waiting for its exit line makes the retry count taken below final and lets the
    // restart be accepted.
    ASSERT_TRUE(eventually([&] { return sink_->count("warning device_protocol creation exit!") == 1; }));
    // The last failure stays on show; nothing retries any more.
    EXPECT_EQ(service_->protocol_state(), (ProtocolState{.available = false, .details = details}));
    const auto retries = sink_->count("error Protocol Initialization Failed");
    // The port has to be free before the restart. The unchanged number of failures at the end then
    // shows that the new creation succeeded at its first attempt.
    holder.reset();
    service_->protocol().restart(to_ffi_network_card_infos({hub_card0()}));
    ASSERT_TRUE(eventually([&] { return service_->protocol_state().available; }));
    EXPECT_EQ(sink_->count("error Protocol Initialization Failed"), retries);
}

TEST_F(DiscoveryOnTheWire, AdapterChangeMovesTheProtocolToTheNewCards) {
    // Set before the start, so the service begins with no card at all. The protocol still counts
    // as available, but it has no card on which to hear the device that is already running.
    adapters_->set({});
    start_service();
    start_device();
    ASSERT_TRUE(eventually([&] { return service_->protocol_state().available; }));
    EXPECT_THAT(service_->nic_list(), testing::IsEmpty());

    adapters_->set({hub_card0()});
    ASSERT_TRUE(eventually([&] { return device().has_value(); }));
    // Exactly one change: from the empty list to one card. The list found at the start is not
    // logged as a change.
    EXPECT_EQ(sink_->count("info NICs changed"), 1u);
    EXPECT_EQ(service_->nic_list(), std::vector<NicInfo>{hub_card0()});
    EXPECT_EQ(device()->ip_of_associated_nic, boost::asio::ip::make_address_v4(std::string{kHubCard0}));
}

// ---- Configure and localize ----------------------------------------------------------------

TEST_F(DiscoveryOnTheWire, NewAddressIsProcessedThroughTheRebootAndTheDeviceReturnsWithIt) {
    start_service();
    // The restart of 6.5 s outlasts the 4 s of silence after which a device counts as stale. That
    // leaves about 2.5 s in which is_rebooting can be seen before the device answers again; a
    // restart shorter than 4 s would end without that stage.
    start_device("Simulated device", {"--reboot-ms", "6500"});
    ASSERT_TRUE(eventually([&] { return device().has_value(); }));

    auto result = configure_address("198.51.100.7", "Line 4");
    ASSERT_TRUE(result) << result.error().chain();
    // The device heard our request with the credentials it was given.
    auto heard = simulator_->wait_for_line("request {\"article_number\"");
    ASSERT_TRUE(heard);
    // Drops the leading "request ", which is 8 characters long, and leaves the JSON.
    const auto request = nlohmann::json::parse(heard->substr(8));
    EXPECT_EQ(request["type"], "configuration");
    EXPECT_EQ(request["ip"], "198.51.100.7");
    EXPECT_EQ(request["name"], "Line 4");
    EXPECT_EQ(request["username"], "operator");
    EXPECT_EQ(request["password"], kPassword);

    // Holds as soon as configure_device has returned, because the new settings cannot be confirmed
    // before the restart is over.
    EXPECT_TRUE(device()->is_processing);
    ASSERT_TRUE(eventually([&] { return device() && device()->is_rebooting; }));
    ASSERT_TRUE(eventually([&] { return device() && !device()->is_processing; }));
    EXPECT_EQ(device()->ip, boost::asio::ip::make_address_v4("198.51.100.7"));
    EXPECT_EQ(device()->name, "Line 4");
    EXPECT_FALSE(device()->is_rebooting);
    // One notice in all: the silence during the restart must not produce the message that the
    // device is gone.
    EXPECT_THAT(messages_once_queued(), testing::ElementsAre(std::string{kConfigurationChangedMessage}));
    EXPECT_EQ(sink_->count("info Send configuration request "), 1u);
    EXPECT_EQ(sink_->count("info Removed device"), 0u);
    for (const auto& line : sink_->lines()) EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
    for (const auto& line : drained_messages()) EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
}

TEST_F(DiscoveryOnTheWire, NewAddressAppliedAtOnceEndsTheProcessingWithTheDevicesNextReply) {
    start_service();
    // The device takes the new settings without a restart and never falls silent.
    start_device("Simulated device", {"--reboot-ms", "0"});
    ASSERT_TRUE(eventually([&] { return device().has_value(); }));

    auto result = configure_address("198.51.100.8", "Line 5");
    ASSERT_TRUE(result) << result.error().chain();
    // Not preceded by a check that processing began, unlike in the restart test: the device may
    // confirm the new settings before the test gets to look.
    ASSERT_TRUE(eventually([&] { return device() && !device()->is_processing; }));
    EXPECT_EQ(device()->ip, boost::asio::ip::make_address_v4("198.51.100.8"));
    EXPECT_EQ(device()->name, "Line 5");
    EXPECT_FALSE(device()->is_rebooting);
    EXPECT_THAT(messages_once_queued(), testing::ElementsAre(std::string{kConfigurationChangedMessage}));
}

TEST_F(DiscoveryOnTheWire, ConfigurationNeverAppliedEndsAtItsTimeOutWhileTheDeviceAnswers) {
    constexpr auto kTimeout = 2s;
    // Shortens only the configuration time-out, so the test need not sit through the default; the
    // other settings keep their defaults.
    start_service(false, DiscoveryConfig{.configuration_timeout = kTimeout});
    start_device("Simulated device", {"--keep-settings"});
    ASSERT_TRUE(eventually([&] { return device().has_value(); }));

    // Read before the request goes out. Processing can only begin later, so the 2 s lower bound
    // holds however long the request itself takes.
    const auto started = std::chrono::steady_clock::now();
    auto result = configure_address("198.51.100.9", "Never applied");
    ASSERT_TRUE(result) << result.error().chain();
    EXPECT_TRUE(device()->is_processing);
    ASSERT_TRUE(eventually([&] { return device() && !device()->is_processing; }));
    EXPECT_GE(std::chrono::steady_clock::now() - started, kTimeout);
    EXPECT_THAT(messages_once_queued(), testing::ElementsAre(std::string{kConfigurationTimeoutMessage}));
    // The device kept answering throughout: never stale, never rebooting, and from now on its
    // replies show what it has again.
    EXPECT_FALSE(device()->is_rebooting);
    start_device("Renamed by hand");
    ASSERT_TRUE(eventually([&] { return device() && device()->name == "Renamed by hand"; }));
    // The address that was asked for but never applied leaves no trace; the entry shows the one
    // the device really has.
    EXPECT_EQ(device()->ip, boost::asio::ip::make_address_v4(std::string{kDeviceCard0}));
    EXPECT_EQ(sink_->count("info Removed device"), 0u);
}

TEST_F(DiscoveryOnTheWire, NameOnlyChangeNeedsNoProcessing) {
    start_service();
    start_device();
    ASSERT_TRUE(eventually([&] { return device().has_value(); }));
    auto options = current_options();
    options.name = "Renamed on request";
    auto result = run(service_->configure_device(std::string{kSampleId}, options));
    ASSERT_TRUE(result) << result.error().chain();
    // The update is logged by the time configure_device returns, so no wait is needed here,
    // whereas the new name is waited for below.
    EXPECT_EQ(sink_->count("info Updated device Device {"), 1u);
    EXPECT_FALSE(device()->is_processing);
    ASSERT_TRUE(eventually([&] { return device()->name == "Renamed on request"; }));
    EXPECT_THAT(drained_messages(), testing::IsEmpty());
}

TEST_F(DiscoveryOnTheWire, RefusedSilentOrForeignRepliesFailTheConfigureAfterItsWait) {
    start_service();
    struct Case {
        const char* name;
        std::vector<std::string> script;
        std::vector<std::string> notifications;
    };
    const std::vector<Case> cases = {
        {"refused", {"--configure-result", "BUSY"}, {"Device is busy. Please retry"}},
        {"silent", {"--configure-result", "NONE"}, {}},
        // An accepted reply that carries another request's id is not ours.
        {"foreign id", {"--reply-id", "0f0e0d0c-0b0a-4908-8706-050403020100"}, {}},
    };
    for (const auto& c : cases) {
        start_device("Simulated device", c.script);
        ASSERT_TRUE(eventually([&] { return device().has_value(); })) << c.name;
        // The lower bound holds for the refused case too: a BUSY reply does not end the wait. It
        // queues its notice at once, the service goes on listening for an accepted reply, and the
        // call ends with "Request timed out" like the two other cases.
        const auto started = std::chrono::steady_clock::now();
        auto result = run(service_->configure_device(std::string{kSampleId}, current_options()));
        EXPECT_GE(std::chrono::steady_clock::now() - started, kReplyWait) << c.name;
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().message(), "Invalid configure response") << c.name;
        EXPECT_THAT(result.error().causes(), testing::ElementsAre("Request timed out")) << c.name;
        // notified_ gathers across calls, so without this the notice of the refused case would
        // show up again in the silent one. What the current case produced is still queued in the
        // service and is fetched by the next line.
        notified_.clear();
        EXPECT_EQ(drained_messages(), c.notifications) << c.name;
    }
}

TEST_F(DiscoveryOnTheWire, LocalizeAnswersWithTheDevicesResult) {
    start_service();
    // The second member is the expected error text, or nullopt where the call should succeed. A
    // result sent by the device becomes the error's own message, unlike in a configure, where it
    // is told in a notice. With "NONE" no reply comes at all.
    const std::vector<std::pair<const char*, std::optional<std::string>>> cases = {
        {"ACCEPTED", std::nullopt},
        {"NOT_SUPPORTED", "Localize is not supported"},
        {"NOT_AUTHORIZED", "Invalid user name and password. Please enter a valid combination of user name and password"},
        {"RESERVED_IP", "Unexpected operation result occured"},
        {"NONE", "Invalid localize response"},
    };
    for (const auto& [script, failure] : cases) {
        start_device("Simulated device", {"--localize-result", script});
        ASSERT_TRUE(eventually([&] { return device().has_value(); })) << script;
        auto result = run(service_->localize_device(std::string{kSampleId},
                                                    DeviceLocalizeOptions{.username = "operator", .password = kPassword}));
        if (!failure) {
            // The streamed text is evaluated only when the expectation fails, so error() is not
            // asked of a successful result.
            EXPECT_TRUE(result) << script << ": " << result.error().chain();
        } else {
            ASSERT_FALSE(result) << script;
            EXPECT_EQ(result.error().message(), *failure) << script;
        }
        // Each case runs a fresh simulator process, so the line found here belongs to this case's
        // request and not to an earlier one.
        auto heard = simulator_->wait_for_line("request {\"article_number\"");
        ASSERT_TRUE(heard) << script;
        EXPECT_EQ(nlohmann::json::parse(heard->substr(8))["type"], "localize");
    }
    EXPECT_EQ(sink_->count("info Send localize request "), cases.size());
    for (const auto& line : sink_->lines()) EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
}

// ---- Reachability ---------------------------------------------------------------------------

TEST_F(DiscoveryOnTheWire, DeviceOutsideTheCardsSubnetsIsAccessibleWhenItAnswersAPing) {
    // The hub listens on its second card only; the device reports addresses outside its subnet,
    // which the hub namespace reaches over its first link.
    adapters_->set({hub_card1()});
    start_service(true);
    // The device sits on the second link but reports its address on the first. The reported
    // address lies outside the only listed card's subnet, so a ping is what decides whether it is
    // accessible.
    start_device("Simulated device", {"--ip", std::string{kDeviceCard0}}, kDeviceCard1);
    ASSERT_TRUE(eventually([&] { return device() && device()->is_accessible; }));
    EXPECT_EQ(device()->ip, boost::asio::ip::make_address_v4(std::string{kDeviceCard0}));

    start_device("Simulated device", {"--ip", "198.51.100.99"}, kDeviceCard1);
    ASSERT_TRUE(eventually([&] { return device() && device()->ip == boost::asio::ip::make_address_v4("198.51.100.99"); }));
    // Each reply is pinged anew, and none of the pings (1 s each) is answered.
    const auto until = std::chrono::steady_clock::now() + 3s;
    // That something does not happen can only be shown over a span of time. With 1 s for a ping, 3
    // s leave room for more than one to run out, and looking every 50 ms would catch a flag set
    // only briefly between them.
    while (std::chrono::steady_clock::now() < until) {
        ASSERT_FALSE(device()->is_accessible);
        std::this_thread::sleep_for(50ms);
    }

    // In the card's subnet: accessible by the subnet alone.
    start_device("Simulated device", {}, kDeviceCard1);
    EXPECT_TRUE(eventually([&] {
        return device() && device()->ip == boost::asio::ip::make_address_v4(std::string{kDeviceCard1}) &&
               device()->is_accessible;
    }));
}

// ---- The host's own adapters ----------------------------------------------------------------

// Runs `ip -n <ns> <args...>` and fails the test when it fails.
void ip_in(const std::string& ns, std::vector<std::string> args) {
    // The namespace goes in front of the command, for example "-n <ns> link set hub1 down". That
    // puts the first word of the command, "link", at args[2], which the failure message prints.
    args.insert(args.begin(), {"-n", ns});
    const int rc = boost::process::system(boost::process::search_path("ip"), args, boost::process::std_out > boost::process::null,
                                          boost::process::std_err > boost::process::null);
    ASSERT_EQ(rc, 0) << "ip -n " << ns << " " << args[2];
}

TEST_F(DiscoveryOnTheWire, AdapterChangesOnTheHostMoveDiscoveryToTheNewCards) {
    use_own_bed();  // its links go down and it gains an address and a route
    kestrino::test::ScopedEnv wired{"KESTRINO_WIRED_INTERFACES", "hub0,hub1"};
    // Taken down before the service starts, so the first list holds one card and bringing the link
    // up later is a real change.
    ip_in(bed().hub(), {"link", "set", "hub1", "down"});
    system_adapters_ = std::make_shared<SystemHostAdapters>();
    start_service();
    ASSERT_TRUE(eventually([&] { return service_->protocol_state().available; }));
    auto nics = service_->nic_list();
    ASSERT_EQ(nics.size(), 1u);
    EXPECT_EQ(nics[0].name, kHubLink0);
    // Unlike the fixed cards, these links have addresses not known beforehand, so only the form is
    // checked: six pairs of upper-case hex digits.
    EXPECT_THAT(nics[0].mac, testing::MatchesRegex("([0-9A-F]{2}:){5}[0-9A-F]{2}"));
    EXPECT_EQ(nics[0].addresses, (std::vector<NicAddress>{{boost::asio::ip::make_address_v4(std::string{kHubCard0}),
                                                           boost::asio::ip::make_address_v4(std::string{kMask})}}));
    EXPECT_EQ(nics[0].gateways, std::vector<Ipv4>{Ipv4{}});

    // A second address and a default gateway on the first card.
    ip_in(bed().hub(), {"addr", "add", "198.51.100.50/24", "dev", "hub0"});
    ip_in(bed().hub(), {"route", "add", "default", "via", std::string{kDeviceCard0}, "dev", "hub0"});
    ASSERT_TRUE(eventually([&] { return service_->nic_list()[0].addresses.size() == 2; }));
    EXPECT_EQ(service_->nic_list()[0].gateways, std::vector<Ipv4>{boost::asio::ip::make_address_v4(std::string{kDeviceCard0})});
    // At least one, since the new address and the new route may be noticed together or as two
    // separate changes.
    EXPECT_GE(sink_->count("info NICs changed"), 1u);

    // The second link comes up: the protocol binds it and finds the device behind it.
    ip_in(bed().hub(), {"link", "set", "hub1", "up"});
    ASSERT_TRUE(eventually([&] { return service_->nic_list().size() == 2; }));
    EXPECT_EQ(service_->nic_list()[1].name, kHubLink1);
    start_device("Simulated device", {}, kDeviceCard1);
    ASSERT_TRUE(eventually([&] { return device().has_value(); }));
    EXPECT_EQ(device()->ip_of_associated_nic, boost::asio::ip::make_address_v4(std::string{kHubCard1}));

    // The first link goes down: its card leaves the list and its socket closes.
    ip_in(bed().hub(), {"link", "set", "hub0", "down"});
    // Both conditions are needed: the list can shrink while the protocol is still being rebuilt
    // for the remaining card.
    ASSERT_TRUE(eventually([&] { return service_->nic_list().size() == 1 && service_->protocol_state().available; }));
    EXPECT_EQ(service_->nic_list()[0].name, kHubLink1);
    // Linux keeps an IPv4 address on a link that is down, so binding it is still possible. The
    // port is free only if the service has closed its socket on that card, so a successful bind
    // proves that it has.
    auto freed = run_in(bed().hub(), [] {
        return std::make_unique<UdpPeer>(kHubCard0, 33002);
    });
    EXPECT_NE(freed, nullptr);
}

}  // namespace
}  // namespace kestrino::service::discovery
