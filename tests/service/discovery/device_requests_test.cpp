// Configure and localize requests on the service's side: what each reply does to the device and
// tells the user, the wait for a reply, and the configuration time-out, without a network.

#include "service/discovery/discovery_service.hpp"

#include "service/discovery/discovery_fixture.hpp"
#include "util/async_helpers.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kestrino::service::discovery {
namespace {

using namespace std::chrono_literals;
using test::kSampleId;
using test::messages;
using test::sample_reply;
using testing::ElementsAre;
using testing::IsEmpty;

// Builds the reply in its parsed form, so a test can call the handler without going through JSON.
// The default serial number belongs to the device that the fixture stores; another one, such as
// 99, addresses a device the registry does not know.
DeviceResponse configure_reply(OperationResult result, std::string serial = "24010042") {
    return DeviceResponse{.action = "REPLY",
                          .article_number = "1110001",
                          .serial_number = std::move(serial),
                          .id = "7d444840-9dc0-11d1-b245-5ffdce74fad2",
                          .results = ConfigurationResult{.configuration = result}};
}

// Gives each test a started service with one known device and a clock that moves only when told
// to. The service is declared last because it is built from the members above, and so it is also
// released before the clock, registry and pools that it uses.
class DeviceRequestsTest : public testing::Test {
protected:
    void SetUp() override {
        service_->start_protocol();  // as the service's task does first, without its loops
        // Stores the device under kSampleId; stored() and change() depend on it being there.
        service_->handle_discovery_response(sample_reply());
    }

    // Returns a copy, so it has to be called again after each step to see the new state. A missing
    // record throws instead of giving an empty device.
    device::Device stored() { return registry_->get(kSampleId).value(); }
    // A failed assertion here leaves only this helper; the test itself carries on and reports
    // further failures.
    void change(const std::function<void(device::Device&)>& step) { ASSERT_TRUE(registry_->update(kSampleId, step)); }

    template <class T>
    T run(boost::asio::awaitable<T> task) {
        return util::test::run_guarded(io_pool_.get_executor(), std::move(task));
    }

    boost::asio::thread_pool blocking_{2};
    boost::asio::thread_pool io_pool_{1};
    // Drives the service's time only. The registry is not given this clock and judges silence by
    // the wall clock.
    test::ManualClock clock_;
    std::shared_ptr<test::LineSink> sink_ = std::make_shared<test::LineSink>();
    std::shared_ptr<spdlog::logger> log_ = std::make_shared<spdlog::logger>("kestrino::service::discovery", sink_);
    std::shared_ptr<device::DeviceRegistry> registry_ = std::make_shared<device::DeviceRegistry>(test::quiet_settings());
    std::shared_ptr<FixedHostAdapters> adapters_ = std::make_shared<FixedHostAdapters>();
    // The lambda reads clock_ through this, so advancing the clock moves the service's time at
    // once and no test has to sleep through the configuration time-out.
    std::shared_ptr<DiscoveryService> service_ = std::make_shared<DiscoveryService>(
        registry_, adapters_, blocking_, log_, ReachabilityCheck{}, [this] { return clock_.now(); });
};

TEST_F(DeviceRequestsTest, EveryConfigureResultClearsTheMarksAndTellsTheUserWhyItFailed) {
    struct Case {
        OperationResult result;
        // Each case below has a text, and the loop relies on that when it dereferences this.
        std::optional<std::string> notification;
    };
    // Accepted is missing on purpose of the table: it starts processing instead of ending it and
    // has its own test.
    const std::vector<Case> cases = {
        {OperationResult::Unknown, "Unexpected operation result occured"},
        {OperationResult::Error, "Error while processing the command. Please retry"},
        {OperationResult::Busy, "Device is busy. Please retry"},
        {OperationResult::NotSupported, "Unexpected operation result occured"},
        {OperationResult::InvalidNetworkConfig, "Error while changing the network settings. Please retry"},
        {OperationResult::InvalidUserName, "Error while changing the device name. Please retry"},
        {OperationResult::NotAuthorized,
         "Invalid user name and password. Please enter a valid combination of user name and password"},
        {OperationResult::InvalidRights,
         "Not enough rights to change the settings. Please enter login data with suitable rights to change the "
         "settings"},
        {OperationResult::ReservedIp, "Error changing network settings. Reserved IP. Please try again with another one."},
    };
    for (const auto& c : cases) {
        const auto name = std::string{operation_result_name(c.result)};
        // Set again in every round, because the reply of the round before has cleared both marks.
        change([](device::Device& d) {
            d.should_process = true;
            d.is_rebooting = true;
        });
        service_->handle_configuration_response(configure_reply(c.result));
        // Taking the notifications also removes them, so each round sees only its own.
        EXPECT_THAT(messages(service_->take_notifications()), ElementsAre(*c.notification)) << name;
        const auto d = stored();
        EXPECT_FALSE(d.is_processing) << name;
        EXPECT_FALSE(d.is_rebooting) << name;
        // A refused change is not coming: the device's replies may update it again.
        EXPECT_FALSE(d.should_process) << name;
    }
    // That line belongs to an accepted change; none of the nine refusals may write it.
    EXPECT_EQ(sink_->count("info Updated device"), 0u);
}

TEST_F(DeviceRequestsTest, AcceptedChangeOfTheNetworkStartsProcessingAndANameChangeDoesNot) {
    // Name only: logged, nothing starts.
    service_->handle_configuration_response(configure_reply(OperationResult::Accepted));
    // The stored device has no should_process mark, so the acceptance is taken for a change that
    // needs no waiting.
    EXPECT_FALSE(stored().is_processing);
    EXPECT_EQ(sink_->count("info Updated device Device {"), 1u);

    // A change of the network: processing from the (injected) current time; the log line shows
    // the record as it was before the reply cleared the marks.
    change([](device::Device& d) {
        // This mark is what tells the handler that the accepted change concerns the network.
        d.should_process = true;
        d.is_processing = true;
        d.is_rebooting = true;
    });
    // Moves the clock away from its starting value, so the start time below matches only if it is
    // read when the reply arrives.
    clock_.advance(90s);
    service_->handle_configuration_response(configure_reply(OperationResult::Accepted));
    const auto d = stored();
    EXPECT_TRUE(d.is_processing);
    // Accepting a network change sets the mark again, as the device is expected to restart with
    // its new settings.
    EXPECT_TRUE(d.is_rebooting);
    EXPECT_EQ(d.processing_started_time, clock_.now());
    EXPECT_THAT(sink_->lines().back(), testing::HasSubstr("is_processing: true"));
    // An acceptance tells the user nothing; only failures and time-outs do.
    EXPECT_THAT(service_->take_notifications(), IsEmpty());
}

TEST_F(DeviceRequestsTest, ReplyForAnUnknownDeviceIsReportedAndAnAcceptanceStillReachesItsWaiter) {
    service_->handle_configuration_response(configure_reply(OperationResult::Busy, "99"));
    EXPECT_THAT(messages(service_->take_notifications()), ElementsAre("Device not found"));

    // The id ties a reply to its waiter: a reply that carries it is passed to this receiver. It
    // therefore has to be written into the text below.
    auto [id, receiver] = service_->register_request();
    const auto text = R"({"action": "REPLY", "articleNumber": "1110001", "serialNumber": "99", "id": ")" +
                      boost::uuids::to_string(id) +
                      R"(", "results": {"configuration": "ACCEPTED"}, "ipOfAssociatedNic": "198.51.100.1"})";
    service_->dispatch_event(text);
    // Two things happen independently: the registry does not know serial number 99, which the user
    // is told, and the waiting caller still gets its answer.
    EXPECT_THAT(messages(service_->take_notifications()), ElementsAre("Device not found"));
    // The reply was dispatched before this wait begins, so the channel has to hold it. The 5 s are
    // only an upper limit.
    auto reply = run(await_device_response(std::move(receiver), 5s));
    ASSERT_TRUE(reply) << reply.error().chain();
    EXPECT_EQ(reply->results.configuration, OperationResult::Accepted);
}

TEST_F(DeviceRequestsTest, WaitEndsInTimeOutClosedChannelOrParseFailure) {
    {
        // The service keeps the sending side and nobody answers, so the wait runs its full length.
        auto [id, receiver] = service_->register_request();
        const auto started = std::chrono::steady_clock::now();
        auto reply = run(await_device_response(std::move(receiver), 200ms));
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().message(), "Request timed out");
        // Only the lower bound is checked, since a busy machine may take longer.
        EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
    }
    {
        // Moving the sender into an inner scope destroys it there, which closes the channel with
        // nothing sent. The message is the same as for a real time-out, so a caller cannot tell
        // the two apart by it.
        auto [sender, receiver] = util::make_oneshot<std::string>();
        { auto dropped = std::move(sender); }
        auto reply = run(await_device_response(std::move(receiver), 20s));
        ASSERT_FALSE(reply);  // at once, not after the wait
        EXPECT_EQ(reply.error().message(), "Request timed out");
    }
    {
        auto [sender, receiver] = util::make_oneshot<std::string>();
        // This is valid JSON, so the failure comes from the fields it lacks and not from its
        // syntax. The details must be kept as causes below the general message.
        ASSERT_TRUE(sender.send(R"({"action": "REPLY"})"));
        auto reply = run(await_device_response(std::move(receiver), 20s));
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().message(), "Failed to parse response");
        EXPECT_THAT(reply.error().causes(), testing::Not(IsEmpty()));
    }
}

TEST_F(DeviceRequestsTest, UnknownDeviceFailsAtOnceWithNothingSent) {
    // The article number is that of the stored device but the serial number is not, so a lookup by
    // article alone would wrongly succeed.
    auto configure = run(service_->configure_device("1110001_0", DeviceConfigureOptions{}));
    ASSERT_FALSE(configure);
    EXPECT_EQ(configure.error().message(), "Device not found");
    // The kind lets a caller recognise this case without comparing message texts.
    EXPECT_EQ(configure.error().kind(), util::ErrorKind::not_found);
    auto localize = run(service_->localize_device("1110001_0", DeviceLocalizeOptions{}));
    ASSERT_FALSE(localize);
    EXPECT_EQ(localize.error().message(), "Device not found");
    EXPECT_EQ(sink_->count("info Send"), 0u);
}

TEST_F(DeviceRequestsTest, UnansweredConfigureFailsAfterItsWaitAndMarksOnlyAChangeOfTheNetwork) {
    // The protocol is created in the background. A request made before it is available would not
    // be sent, and the log line counted below would be missing.
    ASSERT_TRUE(test::eventually([&] { return service_->protocol_state().available; }));
    const auto d = stored();
    // All network settings are copied from the stored device and only the name differs, so this
    // must not count as a change of the network.
    auto options = DeviceConfigureOptions{.name = "Other name",
                                          .network_method = d.network_method,
                                          .ip = d.ip,
                                          .default_gateway = d.default_gateway,
                                          .subnet_mask = d.subnet_mask,
                                          .username = "admin",
                                          .password = "s3cr3t-Pa55"};
    // The library has no card to send on here; the request counts -1 bytes and nobody answers.
    const auto started = std::chrono::steady_clock::now();
    auto result = run(service_->configure_device(std::string{kSampleId}, options));
    EXPECT_GE(std::chrono::steady_clock::now() - started, kReplyWait);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "Invalid configure response");
    // The outer message names the failed request, and the reason for it is kept as the cause.
    EXPECT_THAT(result.error().causes(), ElementsAre("Request timed out"));
    EXPECT_FALSE(stored().should_process);
    EXPECT_EQ(sink_->count("info Send configuration request -1 bytes"), 1u);

    // One different address is enough to make it a change of the network.
    options.ip = boost::asio::ip::make_address_v4("198.51.100.9");
    auto changed = run(service_->configure_device(std::string{kSampleId}, options));
    ASSERT_FALSE(changed);
    // The mark stays although the request went unanswered, in contrast to a refusal, which clears
    // it.
    EXPECT_TRUE(stored().should_process);
    // Searching for the first part of the password also finds it where a line shows it cut short.
    for (const auto& line : sink_->lines()) EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
}

TEST_F(DeviceRequestsTest, LocalizeResultsHaveTheirOwnTexts) {
    // No text stands for success. Error and NotSupported are worded differently from a configure
    // reply. Results about network settings, names or reserved addresses make no sense for
    // localizing and share the text for unexpected results.
    const std::vector<std::pair<OperationResult, std::optional<std::string_view>>> cases = {
        {OperationResult::Accepted, std::nullopt},
        {OperationResult::Unknown, "Unexpected operation result occured"},
        {OperationResult::Error, "Error while processing localizing. Please retry"},
        {OperationResult::Busy, "Device is busy. Please retry"},
        {OperationResult::NotSupported, "Localize is not supported"},
        {OperationResult::InvalidNetworkConfig, "Unexpected operation result occured"},
        {OperationResult::InvalidUserName, "Unexpected operation result occured"},
        {OperationResult::NotAuthorized,
         "Invalid user name and password. Please enter a valid combination of user name and password"},
        {OperationResult::InvalidRights,
         "Not enough rights to change the settings. Please enter login data with suitable rights to change the "
         "settings"},
        {OperationResult::ReservedIp, "Unexpected operation result occured"},
    };
    for (const auto& [result, text] : cases) {
        const auto outcome = localize_outcome(result);
        // Brings the outcome into the form of the table: no value for success, otherwise the
        // error's message.
        EXPECT_EQ(outcome ? std::nullopt : std::optional<std::string_view>{outcome.error().message()}, text)
            << operation_result_name(result);
    }
    EXPECT_TRUE(configure_outcome(OperationResult::Accepted).has_value());
}

TEST_F(DeviceRequestsTest, ProcessingEndsWithItsNotificationOnlyAfter120Seconds) {
    // Without the should_process mark this acceptance starts nothing. The second one, after the
    // mark is set, is the one that starts the processing.
    service_->handle_configuration_response(configure_reply(OperationResult::Accepted));
    change([&](device::Device& d) {
        d.should_process = true;
    });
    service_->handle_configuration_response(configure_reply(OperationResult::Accepted));
    ASSERT_TRUE(stored().is_processing);
    // Silent for longer than the 4 s the registry allows, by the wall clock that it keeps.
    change([](device::Device& d) { d.last_seen = util::LocalDateTime::local(util::LocalDateTime::now().instant() - 10s); });

    // One second before the limit nothing may have changed, even though the device has been silent
    // for long enough to count as gone.
    clock_.advance(119s);
    service_->check_device_timeouts();
    EXPECT_TRUE(stored().is_processing);
    EXPECT_TRUE(stored().is_rebooting);
    EXPECT_THAT(service_->take_notifications(), IsEmpty());

    // Now exactly 120 s have passed since the acceptance, so the limit itself already counts as
    // timed out.
    clock_.advance(1s);
    service_->check_device_timeouts();
    EXPECT_FALSE(stored().is_processing);
    EXPECT_FALSE(stored().is_rebooting);
    // The user is told once, about the time-out alone.
    EXPECT_THAT(messages(service_->take_notifications()), ElementsAre("Configuration request operation timeout"));
}

TEST_F(DeviceRequestsTest, ProcessingOfADeviceThatKeepsAnsweringEndsAtItsTimeOutAndItsRepliesApplyAgain) {
    // With this mark the acceptance below counts as a network change and starts the processing.
    change([](device::Device& d) { d.should_process = true; });
    service_->handle_configuration_response(configure_reply(OperationResult::Accepted));
    ASSERT_TRUE(stored().is_processing);

    // The device answers on, with the settings it had: nothing changes until the time-out.
    clock_.advance(119s);
    service_->handle_discovery_response(sample_reply("Still the old name"));
    EXPECT_TRUE(stored().is_processing);
    // While processing runs, a discovery reply must not overwrite the record, since it may still
    // carry the old settings. The name therefore stays as it was stored.
    EXPECT_EQ(stored().name, "Line 3");
    EXPECT_THAT(service_->take_notifications(), IsEmpty());

    clock_.advance(1s);
    // No separate check is needed here: the reply itself notices that 120 s are over, ends the
    // processing and is then applied in the same call.
    service_->handle_discovery_response(sample_reply("Still the old name"));
    EXPECT_FALSE(stored().is_processing);
    EXPECT_FALSE(stored().should_process);
    EXPECT_EQ(stored().name, "Still the old name");
    EXPECT_THAT(messages(service_->take_notifications()), ElementsAre("Configuration request operation timeout"));
    // The time-out has already been dealt with, so a later check must not report it a second time.
    service_->check_device_timeouts();
    EXPECT_THAT(service_->take_notifications(), IsEmpty());
}

// Stands apart from the fixture because it needs adapters with a card that cannot be bound. The
// request must then behave for its caller like one that nobody answers.
TEST(DeviceRequestsWithoutProtocol, NothingIsSentAndTheCallerFailsAfterItsWait) {
    // Declared before the service, so that both pools are still there when it is destroyed.
    boost::asio::thread_pool blocking{2};
    boost::asio::thread_pool io{1};
    auto sink = std::make_shared<test::LineSink>();
    auto log = std::make_shared<spdlog::logger>("kestrino::service::discovery", sink);
    auto registry = std::make_shared<device::DeviceRegistry>(test::quiet_settings());
    // No interface of this host has the address, so the card can never be bound.
    auto adapters = std::make_shared<FixedHostAdapters>(std::vector<NicInfo>{NicInfo{
        .name = "gone",
        .mac = "02:00:00:00:00:09",
        .addresses = {NicAddress{.ip = boost::asio::ip::make_address_v4("203.0.113.77"),
                                 .subnet_mask = boost::asio::ip::make_address_v4("255.255.255.0")}},
        .gateways = {device::Ipv4{}}}});
    auto service = std::make_shared<DiscoveryService>(registry, adapters, blocking, log);
    service->start_protocol();
    service->handle_discovery_response(sample_reply());
    // Details appear once an attempt to create the protocol has failed. Waiting for them makes
    // sure that the request meets the failed state and not one still in progress.
    ASSERT_TRUE(test::eventually([&] { return !service->protocol_state().details.empty(); }));

    auto localize = util::test::run_guarded(
        io.get_executor(), service->localize_device(std::string{kSampleId}, DeviceLocalizeOptions{}));
    ASSERT_FALSE(localize);
    EXPECT_EQ(localize.error().message(), "Invalid localize response");
    // The cause is the same as for an unanswered request; the missing protocol does not show in
    // it.
    EXPECT_THAT(localize.error().causes(), ElementsAre("Request timed out"));
    // No line at all, whereas a protocol without cards still logs a send of -1 bytes.
    EXPECT_EQ(sink->count("info Send"), 0u);
    // Creation can never succeed with this card, so it is given up here, before the service and
    // the pools go away.
    service->protocol().abandon_creation();
}

}  // namespace
}  // namespace kestrino::service::discovery
