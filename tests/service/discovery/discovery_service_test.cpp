/*
 * Feeds made-up device replies to a DiscoveryService and checks what ends up in the device
 * registry, the notification queue and the captured log. Replies enter either as structs through
 * handle_discovery_response or as JSON text through dispatch_event, which also answers registered
 * requests. Time is moved by writing older timestamps into the stored device and then calling
 * check_device_timeouts by hand. Most tests leave the service's loops off; the two shut-down tests
 * run its task on an io_context in a second thread. Reading the notifications empties their queue,
 * so each test takes them once for every batch it expects.
 */
#include "service/discovery/discovery_service.hpp"

#include "service/discovery/bridge/event_json.hpp"
#include "service/discovery/discovery_fixture.hpp"
#include "util/async_helpers.hpp"
#include "util/task.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

namespace kestrino::service::discovery {
namespace {

using namespace std::chrono_literals;
using test::kSampleId;
using test::messages;
using test::sample_reply;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

// Timestamps are shifted into the past instead of sleeping: ago(10s) written to last_seen makes a
// device look silent for ten seconds at once. The subtraction is done on the instant, and the
// result is turned back into local time.
util::LocalDateTime ago(std::chrono::milliseconds age) {
    return util::LocalDateTime::local(util::LocalDateTime::now().instant() - age);
}

// Members are built in the order they are declared, so service_ must stay last: its constructor
// takes the registry, the adapters, the pool and the logger. In the reverse order the fixture lets
// go of the service before the pool is destroyed.
class DiscoveryServiceTest : public testing::Test {
protected:
    // As the service's task does first, without its loops.
    void SetUp() override { service_->start_protocol(); }

    // Throws when the sample device is not listed, which fails the test at that point instead of
    // comparing an empty record.
    device::Device stored() { return registry_->get(kSampleId).value(); }
    template <class Step>
    void change(Step step) {
        // A failed ASSERT returns from this helper only; the calling test is marked as failed but
        // runs on.
        ASSERT_TRUE(registry_->update(kSampleId, step));
    }

    boost::asio::thread_pool blocking_{2};
    std::shared_ptr<test::LineSink> sink_ = std::make_shared<test::LineSink>();
    std::shared_ptr<spdlog::logger> log_ = std::make_shared<spdlog::logger>("kestrino::service::discovery", sink_);
    std::shared_ptr<device::DeviceRegistry> registry_ = std::make_shared<device::DeviceRegistry>(test::quiet_settings());
    std::shared_ptr<FixedHostAdapters> adapters_ = std::make_shared<FixedHostAdapters>();
    std::shared_ptr<DiscoveryService> service_ = std::make_shared<DiscoveryService>(registry_, adapters_, blocking_, log_);
};

TEST_F(DiscoveryServiceTest, FirstReplyCreatesTheDeviceAndLaterRepliesReplaceWhatItReports) {
    // 0xB | 0x4000 is 0x400B, so bits 0, 1, 3 and 14 are set, and the four supports_ flags are
    // expected to be true. The name carries a line break and an escape character: the record must
    // keep them raw, and only the log line escapes them.
    service_->handle_discovery_response(sample_reply("Line\n3 \x1b[2J", 0xB | 0x4000));
    auto first = stored();
    EXPECT_EQ(first.id, kSampleId);
    EXPECT_EQ(first.name, "Line\n3 \x1b[2J");
    EXPECT_EQ(first.network_method, device::NetworkMethod::PersistentIp);
    EXPECT_EQ(first.ip, boost::asio::ip::make_address_v4("198.51.100.2"));
    EXPECT_EQ(first.ip_of_associated_nic, boost::asio::ip::make_address_v4("198.51.100.1"));
    EXPECT_EQ(first.status_string_details, std::vector<std::string>{"Ready"});
    EXPECT_TRUE(first.supports_dhcp && first.supports_persistent_ip && first.supports_localize && first.supports_ai);
    EXPECT_TRUE(first.is_authentication);
    EXPECT_FALSE(first.is_accessible || first.is_missing || first.is_processing || first.should_process);
    ASSERT_TRUE(first.ai_features);
    EXPECT_EQ(first.ai_features->kestrino_ip, std::nullopt);
    // On creation the start of processing is set no earlier than last_seen. The later reply must
    // leave it untouched, because the configuration timeout is measured from it.
    EXPECT_LE(first.last_seen, first.processing_started_time);

    // The device's own text is escaped: one log line, no raw line break or escape sequence.
    const auto lines = sink_->lines();
    // ASSERT rather than EXPECT, since lines.back() below needs at least one line.
    ASSERT_EQ(sink_->count("info Discovered device Device {"), 1u);
    EXPECT_THAT(lines.back(), HasSubstr(R"(Line\n3 \u{1b}[2J)"));
    EXPECT_EQ(lines.back().find('\n'), std::string::npos);
    EXPECT_EQ(lines.back().find('\x1b'), std::string::npos);

    // A changed reply: texts replaced, capability flags recomputed, supports_ai and the cloud
    // part kept from the first reply except the hub address.
    auto changed = sample_reply("Renamed", 0x8);
    changed.results.device_details.device_status.info = {"Busy", "Warm"};
    changed.results.device_details.ai_gateway_status = AiGatewayStatus{.active = true, .connected_to = boost::asio::ip::make_address_v4("198.51.100.1")};
    service_->handle_discovery_response(changed);
    auto second = stored();
    EXPECT_EQ(second.name, "Renamed");
    EXPECT_EQ(second.status_string_details, (std::vector<std::string>{"Busy", "Warm"}));
    EXPECT_FALSE(second.supports_dhcp);
    EXPECT_TRUE(second.supports_localize);
    EXPECT_TRUE(second.supports_ai);
    ASSERT_TRUE(second.ai_features);
    EXPECT_EQ(second.ai_features->kestrino_ip, boost::asio::ip::make_address_v4("198.51.100.1"));
    // A later reply moves last_seen forward but not this field, writes no second "Discovered
    // device" line and queues no notification.
    EXPECT_EQ(second.processing_started_time, first.processing_started_time);
    EXPECT_GE(second.last_seen, first.last_seen);
    EXPECT_EQ(sink_->count("info Discovered device"), 1u);
    EXPECT_THAT(service_->take_notifications(), IsEmpty());
}

// The first reply decides on the cloud part for good. The device is created with 0x1 only, and a
// later 0x4000 does not switch supports_ai on. The test above shows the other direction: a later
// reply without 0x4000 does not switch it off.
TEST_F(DiscoveryServiceTest, DeviceWithoutTheAiFlagNeverGainsTheCloudPart) {
    service_->handle_discovery_response(sample_reply("a", 0x1));
    service_->handle_discovery_response(sample_reply("a", 0x4000));
    EXPECT_FALSE(stored().supports_ai);
    EXPECT_EQ(stored().ai_features, std::nullopt);
}

// The four marks are set on the stored record between a first reply named "Before" and a second
// named "After"; the last two fields say what the second reply must do.
struct MarksCase {
    const char* name;
    bool should_process, is_processing, is_rebooting, is_missing;
    bool applied;                // the reply's texts replaced the record's
    bool notified;               // "Configuration changed successfully"
};

// In these rows a reply is applied when neither should_process nor is_processing is set, or when
// is_rebooting is set as well. With processing alone the device may still be answering with its
// old settings, so the record is held. With processing and rebooting together the reply counts as
// the return after the restart, which ends the configuration and queues the success message.
// Rebooting without processing applies the reply but has nothing to announce.
const MarksCase kMarks[] = {
    {"idle", false, false, false, false, true, false},
    {"missing_favourite_answers", false, false, false, true, true, false},
    {"network_change_pending", true, false, false, false, false, false},
    {"processing", false, true, false, false, false, false},
    {"processing_and_pending", true, true, false, false, false, false},
    {"rebooted_after_configuration", true, true, true, false, true, true},
    {"rebooting_without_processing", false, false, true, false, true, false},
};

class ReplyOnMarks : public DiscoveryServiceTest, public testing::WithParamInterface<MarksCase> {};

TEST_P(ReplyOnMarks, AppliesTheReplyOnlyWhenNoConfigurationHoldsIt) {
    const auto& c = GetParam();
    service_->handle_discovery_response(sample_reply("Before"));
    change([&](device::Device& d) {
        d.should_process = c.should_process;
        d.is_processing = c.is_processing;
        d.is_rebooting = c.is_rebooting;
        d.is_missing = c.is_missing;
        // Gives the record two detail texts, "Ready" from the first reply and this one. An applied
        // reply replaces the whole list, leaving one; a held reply leaves both.
        d.status_string_details.emplace_back(kDeviceNotAvailableDetail);
        // Ten seconds back is well before the five-second mark checked below, so the check passes
        // only if the second reply refreshed the field.
        d.last_seen = ago(10s);
    });
    service_->handle_discovery_response(sample_reply("After"));
    const auto d = stored();
    EXPECT_GT(d.last_seen, ago(5s));  // refreshed in every state
    EXPECT_EQ(d.name, c.applied ? "After" : "Before");
    EXPECT_EQ(d.is_processing, c.applied ? false : c.is_processing);
    EXPECT_EQ(d.is_missing, c.applied ? false : c.is_missing);
    EXPECT_EQ(d.status_string_details.size(), c.applied ? 1u : 2u);
    EXPECT_EQ(messages(service_->take_notifications()),
              c.notified ? std::vector<std::string>{std::string{kConfigurationChangedMessage}} : std::vector<std::string>{});
}

// The generator turns each row's name into part of the test name. GoogleTest wants these unique
// and made of letters, digits and underscores, so new rows must keep to that.
INSTANTIATE_TEST_SUITE_P(Discovery, ReplyOnMarks, testing::ValuesIn(kMarks),
                         [](const auto& info) { return std::string{info.param.name}; });

// What is left of a device after a pass.
struct Left {
    bool missing, rebooting, processing;
    long not_available_texts;
    friend bool operator==(const Left&, const Left&) = default;
    // GoogleTest prints values through this operator, so a failed comparison shows the marks by
    // name instead of raw bytes.
    friend std::ostream& operator<<(std::ostream& out, const Left& l) {
        return out << "missing " << l.missing << " rebooting " << l.rebooting << " processing " << l.processing
                   << " texts " << l.not_available_texts;
    }
};

// The durations are ages, applied with ago() just before the pass: silent goes to last_seen and
// configuring to processing_started_time. The bools are the marks the record has when the pass
// starts, while left holds those it has afterwards.
struct TimeoutCase {
    const char* name;
    std::chrono::milliseconds silent;
    bool is_processing, is_favorite, is_missing, is_rebooting;
    std::chrono::milliseconds configuring;  // since processing_started_time
    std::optional<Left> left;               // nothing: removed
    std::vector<std::string> notified;
};

// These strings must stay above kTimeouts, which copies them. Objects at namespace scope in one
// source file are initialised in the order they are defined, so the table would otherwise copy
// strings that are not built yet.
const std::string kGone{kDeviceGoneMessage};
const std::string kTimeout{kConfigurationTimeoutMessage};

// Two limits are pinned from both sides. At 3900 ms of silence the device stays, at 4000 ms it is
// removed, or marked missing if it is a favourite. A configuration of 119900 ms goes on, one of
// 120000 ms times out. A little real time passes before the check, so the rows just under a limit
// have 100 ms to spare. A silent device that is being configured is marked as rebooting, the mark
// its next reply needs to count as success. A timed-out configuration clears both marks but keeps
// the device listed in that pass, even after 9 seconds of silence.
const TimeoutCase kTimeouts[] = {
    {"answering_recently", 3900ms, false, false, false, false, 0ms, Left{false, false, false, 0}, {}},
    {"silent_is_removed", 4000ms, false, false, false, false, 0ms, std::nullopt, {kGone}},
    {"silent_favourite_goes_missing", 4500ms, false, true, false, false, 0ms, Left{true, false, false, 1}, {kGone}},
    {"missing_favourite_is_left", 9000ms, false, true, true, false, 0ms, Left{true, false, false, 0}, {}},
    {"rebooting_favourite_is_left", 9000ms, false, true, false, true, 0ms, Left{false, true, false, 0}, {}},
    {"rebooting_device_is_left", 9000ms, false, false, false, true, 0ms, Left{false, true, false, 0}, {}},
    {"configuring_is_kept_and_rebooting", 9000ms, true, false, false, false, 119900ms, Left{false, true, true, 0}, {}},
    {"configuration_times_out", 9000ms, true, false, false, false, 120000ms, Left{false, false, false, 0}, {kTimeout}},
};

class SilentDevice : public DiscoveryServiceTest, public testing::WithParamInterface<TimeoutCase> {};

// Runs one pass over one device. The missing_favourite_is_left row expects zero texts because only
// its flag is set here: the pass must not add the text to a device already marked.
TEST_P(SilentDevice, IsRemovedMarkedOrTimedOutByItsMarks) {
    const auto& c = GetParam();
    service_->handle_discovery_response(sample_reply());
    change([&](device::Device& d) {
        d.last_seen = ago(c.silent);
        d.is_processing = c.is_processing;
        d.is_favorite = c.is_favorite;
        d.is_missing = c.is_missing;
        d.is_rebooting = c.is_rebooting;
        d.processing_started_time = ago(c.configuring);
    });
    service_->check_device_timeouts();
    const auto d = registry_->get(kSampleId);
    auto left_of = [](const device::Device& r) {
        return Left{r.is_missing, r.is_rebooting, r.is_processing,
                    std::count(r.status_string_details.begin(), r.status_string_details.end(),
                               std::string{kDeviceNotAvailableDetail})};
    };
    // A removed device becomes an empty optional, so removal and the remaining marks are covered
    // by one comparison with c.left.
    const auto left = d ? std::optional<Left>{left_of(*d)} : std::nullopt;
    EXPECT_EQ(left, c.left);
    EXPECT_EQ(messages(service_->take_notifications()), c.notified);
    // The "Removed device" line belongs to real removal only; a favourite that goes missing queues
    // the same message but writes no such line.
    EXPECT_EQ(sink_->count("info Removed device Device {"), c.left ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Discovery, SilentDevice, testing::ValuesIn(kTimeouts),
                         [](const auto& info) { return std::string{info.param.name}; });

TEST_F(DiscoveryServiceTest, MissingFavouriteIsMarkedOnceAndRestoredByItsNextReply) {
    service_->handle_discovery_response(sample_reply());
    change([](device::Device& d) {
        d.is_favorite = true;
        d.last_seen = ago(5s);
    });
    service_->check_device_timeouts();
    // The second pass finds is_missing already set, so neither the detail text nor the message may
    // appear twice.
    service_->check_device_timeouts();
    EXPECT_EQ(stored().status_string_details, (std::vector<std::string>{"Ready", std::string{kDeviceNotAvailableDetail}}));
    EXPECT_EQ(messages(service_->take_notifications()), std::vector<std::string>{kGone});
    // The call above emptied the queue, so a second call has nothing to return.
    EXPECT_THAT(service_->take_notifications(), IsEmpty());

    // No separate clean-up of the detail text is needed: the reply's own list replaces the stored
    // one, and the missing mark is cleared with it.
    service_->handle_discovery_response(sample_reply());
    EXPECT_FALSE(stored().is_missing);
    EXPECT_EQ(stored().status_string_details, std::vector<std::string>{"Ready"});
}

// ---- Event dispatch -----------------------------------------------------------------------

std::string device_reply(const std::string& id, const std::string& results) {
    // Both arguments are pasted in unescaped. The id lands between quotes, so a backslash sequence
    // in it is decoded later by the JSON parser, and results must itself be valid JSON, such as
    // {"localize": "ACCEPTED"}.
    return R"({"action": "REPLY", "articleNumber": "1110001", "serialNumber": "24010042", "id": ")" + id +
           R"(", "results": )" + results + R"(, "ipOfAssociatedNic": "198.51.100.1"})";
}

// Whether the receiver got a text, without waiting: a forwarded reply is already there.
std::optional<std::string> take_now(util::OneshotReceiver<std::string>& receiver) {
    boost::asio::io_context io;
    std::optional<std::string> got;
    bool done = false;
    boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
        got = co_await receiver.receive();
        done = true;
    }, boost::asio::detached);
    // poll() runs what is ready and returns without waiting. If no text was sent, the coroutine is
    // still suspended in receive(), done stays false and the result is empty.
    io.poll();
    return done ? got : std::nullopt;
}

// A configure reply goes to its waiter only with "ACCEPTED"; "BUSY" leaves the receiver without a
// text. Localize replies differ, as the next test shows: there even "NOT_AUTHORIZED" is passed on,
// so the waiter sees the refusal.
TEST_F(DiscoveryServiceTest, ConfigureRepliesReachTheirWaiterOnlyWhenAcceptedAndOnlyOnce) {
    auto [accepted_id, accepted] = service_->register_request();
    auto [refused_id, refused] = service_->register_request();
    const auto accepted_text = device_reply(boost::uuids::to_string(accepted_id), R"({"configuration": "ACCEPTED"})");

    service_->dispatch_event(accepted_text);
    service_->dispatch_event(device_reply(boost::uuids::to_string(refused_id), R"({"configuration": "BUSY"})"));
    EXPECT_EQ(take_now(accepted), accepted_text);  // the text exactly as it arrived
    EXPECT_EQ(take_now(refused), std::nullopt);
}

TEST_F(DiscoveryServiceTest, LocalizeRepliesReachTheirWaiterWhateverTheResultInEveryIdForm) {
    using Form = std::function<std::string(std::string)>;
    // Each entry rewrites the usual lower-case text with hyphens into another spelling of the same
    // id. The "simple" one drops the four hyphens, leaving 32 hex digits.
    const std::vector<std::pair<const char*, Form>> forms = {
        {"hyphenated", [](std::string t) { return t; }},
        {"braces", [](std::string t) { return "{" + t + "}"; }},
        {"urn", [](std::string t) { return "urn:uuid:" + t; }},
        {"upper_case", [](std::string t) {
             std::transform(t.begin(), t.end(), t.begin(), ::toupper);
             return t;
         }},
        {"simple", [](std::string t) {
             std::erase(t, '-');
             return t;
         }},
    };
    for (const auto& [name, form] : forms) {
        // A fresh request for every form keeps the turns independent, so a failure names exactly
        // the spelling that was not recognised.
        auto [id, receiver] = service_->register_request();
        const auto reply = device_reply(form(boost::uuids::to_string(id)), R"({"localize": "NOT_AUTHORIZED"})");
        service_->dispatch_event(reply);
        EXPECT_EQ(take_now(receiver), reply) << name;
    }
}

TEST_F(DiscoveryServiceTest, AbandonedRequestsAreForgotten) {
    // The receiver is moved into an inner block and destroyed at its end, which is how a caller
    // that gave up looks to the service.
    auto [gone_id, gone] = service_->register_request();
    { auto dropped = std::move(gone); }
    service_->remove_abandoned_requests();
    // This receiver is still alive during the second sweep, so its request must survive and get
    // the reply below.
    auto [kept_id, kept] = service_->register_request();
    service_->remove_abandoned_requests();
    const auto reply = device_reply(boost::uuids::to_string(kept_id), R"({"localize": "ACCEPTED"})");
    service_->dispatch_event(reply);
    EXPECT_EQ(take_now(kept), reply);
}

TEST_F(DiscoveryServiceTest, RepliesThatMatchNothingChangeNothing) {
    auto [id, receiver] = service_->register_request();
    const auto text_id = boost::uuids::to_string(id);
    // A discovery reply with the same id is a discovery reply, never an answer.
    auto discovery = R"({"action": "REPLY", "id": ")" + text_id + R"(", "ipOfAssociatedNic": "198.51.100.1", "results": {"deviceDetails": {"articleNumber": "a", "authentication": false, "capabilities": 0, "deviceStatus": {"info": [], "state": "", "value": 0}, "deviceType": "", "deviceUrl": "", "firmwareVersion": "", "hardwareVersion": "", "hostID": "", "mac": "", "manufactureDate": "", "manufacturer": "", "network": {"gateway": "0.0.0.0", "ip": "1.2.3.4", "mask": "0.0.0.0", "method": "DHCP", "nic_name": ""}, "serialNumber": "s", "userDefinedName": ""}}})";
    service_->dispatch_event(discovery);
    // The device id is the article number and the serial number joined by an underscore: "a" and
    // "s" give "a_s". Finding it shows that the reply was taken as a discovery although its id
    // matches an open request.
    EXPECT_TRUE(registry_->get("a_s"));
    service_->dispatch_event(device_reply(text_id, "{}"));  // neither result
    service_->dispatch_event("");
    service_->dispatch_event("not json");
    EXPECT_EQ(take_now(receiver), std::nullopt);
    EXPECT_EQ(sink_->count("info Discovered device"), 1u);
    // The single line is the discovery itself, so the reply with empty results and the two texts
    // that are not JSON left no trace in the log.
    EXPECT_EQ(sink_->lines().size(), 1u);

    // The doubled backslash puts \n into the JSON text, and parsing turns it into a real line
    // break. The id then has 35 visible characters plus the break, 36 in all like a proper
    // hyphenated id, so its length alone does not give it away. The log line must show it escaped.
    service_->dispatch_event(device_reply("12345678-1234-1234-1234-12345678901\\n", R"({"localize": "ACCEPTED"})"));
    ASSERT_EQ(sink_->count("info Invalid uuid "), 1u);
    EXPECT_EQ(sink_->lines().back().find('\n'), std::string::npos);
}

struct HostileName {
    const char* name;
    std::string text;   // the device's name, as it sends it
    std::string shown;  // in the log line, between its quotes
};

// GoogleTest picks this up for printing parameters, so its output shows the row's name and not the
// raw control characters.
void PrintTo(const HostileName& c, std::ostream* os) { *os << c.name; }

const HostileName kHostileNames[] = {
    {"newline_and_fake_error", "x\n|2025-03-04 09:15:02| ERROR forged", R"(x\n|2025-03-04 09:15:02| ERROR forged)"},
    {"carriage_return", "ok\rERROR over it", R"(ok\rERROR over it)"},
    {"escape_sequences", "\x1b[2K\x1b[31mred", R"(\u{1b}[2K\u{1b}[31mred)"},
    {"right_to_left_override", "cam \u202Egnp.exe", R"(cam \u{202e}gnp.exe)"},
    {"isolate_and_mark", "\u2067a\u200Fb\u2069", R"(\u{2067}a\u{200f}b\u{2069})"},
    {"nul", std::string{"cut\0here", 8}, R"(cut\0here)"},
    {"next_line", "a\u0085b", R"(a\u{85}b)"},
};

class DiscoveryHostileName : public DiscoveryServiceTest, public testing::WithParamInterface<HostileName> {};

// A name from the wire, through the library's event and the bridge's text, reaches the log line of
// the new device escaped and on that one line. (Text that is not UTF-8 never crosses the bridge.)
TEST_P(DiscoveryHostileName, IsLoggedEscapedOnOneLine) {
    auto reply = std::make_unique<ds::discovery_response>();
    reply->set_request_id("7d444840-9dc0-11d1-b245-5ffdce74fad2");
    reply->set_article_number("1110001");
    reply->set_serial_number("24010042");
    reply->set_ip("198.51.100.2");
    reply->set_mask("255.255.255.0");
    reply->set_gateway("198.51.100.254");
    reply->set_user_defined_name(GetParam().text);
    // The event takes over the reply by move, so all its fields must be set before this.
    const auto text = bridge::event_to_json(ds::event_with_metadata{std::move(reply), "198.51.100.2", "198.51.100.1"});
    ASSERT_TRUE(text);
    service_->dispatch_event(*text);

    const auto lines = sink_->lines();
    ASSERT_EQ(lines.size(), 1u);
    // The id in the line is again article number, underscore, serial number. Matching from the
    // start of the line up to the closing quote and comma shows that the name could not end its
    // own field early.
    EXPECT_THAT(lines[0], testing::StartsWith("info Discovered device Device { id: \"1110001_24010042\", name: \"" +
                                              GetParam().shown + "\", "));
    EXPECT_EQ(lines[0].find_first_of("\r\n"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Discovery, DiscoveryHostileName, testing::ValuesIn(kHostileNames),
                         [](const auto& info) { return std::string{info.param.name}; });

TEST_F(DiscoveryServiceTest, RequestIdsParseInTheFourStandardForms) {
    const auto id = parse_request_id("67e55044-10b1-426f-9247-bb680e5fe0c8").value();
    for (const char* same : {"67E55044-10B1-426F-9247-BB680E5FE0C8", "67e5504410b1426f9247bb680e5fe0c8",
                             "{67e55044-10b1-426f-9247-bb680e5fe0c8}", "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"}) {
        auto parsed = parse_request_id(same);
        ASSERT_TRUE(parsed) << same;
        EXPECT_EQ(*parsed, id) << same;
    }
    // Besides wrong lengths, the list holds a "g" as last digit, a digit where the first hyphen
    // belongs, and parentheses for braces. Braces and the urn prefix are accepted only around the
    // hyphenated form, so both are refused around 32 bare digits.
    for (const char* bad : {"", "67e55044", "67e55044-10b1-426f-9247-bb680e5fe0cg", "67e55044010b1-426f-9247-bb680e5fe0c8",
                            "{67e5504410b1426f9247bb680e5fe0c8}", "urn:uuid:67e5504410b1426f9247bb680e5fe0c8",
                            "(67e55044-10b1-426f-9247-bb680e5fe0c8)"}) {
        EXPECT_FALSE(parse_request_id(bad)) << bad;
    }
}

// ---- The service task ---------------------------------------------------------------------

TEST_F(DiscoveryServiceTest, GettersReportTheScannerAndTheProtocol) {
    // The scanner reports itself active with a 1000 ms interval although no loop runs in this
    // test.
    const auto before = service_->auto_scanner_status();
    EXPECT_TRUE(before.is_active);
    EXPECT_EQ(before.scan_interval_ms, 1000u);
    EXPECT_THAT(service_->nic_list(), IsEmpty());
    // No adapter: the library makes an object without sockets, which is available.
    EXPECT_TRUE(test::eventually([&] { return service_->protocol_state().available; }));
    EXPECT_EQ(service_->protocol_state(), (ProtocolState{.available = true, .details = ""}));

    // Notifications come back oldest first, and taking them empties the queue.
    service_->queue_notification("one");
    service_->queue_notification("two");
    EXPECT_EQ(messages(service_->take_notifications()), (std::vector<std::string>{"one", "two"}));
    EXPECT_THAT(service_->take_notifications(), IsEmpty());
}

TEST_F(DiscoveryServiceTest, CancellationEndsAllLoopsPromptlyWithOneStopLine) {
    ASSERT_TRUE(test::eventually([&] { return service_->protocol_state().available; }));
    boost::asio::io_context io;
    util::CancellationToken stop;
    std::atomic<bool> ended{false};
    // The coroutine gets everything as parameters, which are kept in its own frame; captures would
    // live in the lambda object instead. The flag is passed by reference, so it has to outlive the
    // coroutine, which the join below ensures.
    auto run = [](std::shared_ptr<DiscoveryService> service, util::CancellationToken token,
                  std::atomic<bool>& flag) -> boost::asio::awaitable<void> {
        co_await service->run(std::move(token));
        flag = true;
    };
    auto task = util::spawn(io.get_executor(), run(service_, stop, ended));
    // Read before the runner thread starts the io_context, so any later scan time must come from
    // the running loop.
    const auto started = service_->auto_scanner_status().last_scan_time;
    std::thread runner{[&] { io.run(); }};
    // The auto-scan loop advances the scan time about once a second.
    EXPECT_TRUE(test::eventually([&] { return service_->auto_scanner_status().last_scan_time > started; }));
    stop.cancel();
    EXPECT_TRUE(test::eventually([&] { return ended.load(); }, 5s));
    // io.run() returns only when no work is left, so this join would block if a loop stayed behind
    // on the io_context.
    runner.join();
    EXPECT_EQ(sink_->count("info Discovery service stopped"), 1u);
    EXPECT_EQ(sink_->count("error"), 0u);
}

// Adapters whose reads after the first (the service's start) hang until the test lets them go,
// like a system call that does not come back.
class HangingHostAdapters final : public HostAdapters {
public:
    // The second read announces itself and then waits, giving up the mutex while it does, so the
    // test can still call release(). One condition variable serves both directions, hence
    // notify_all and a predicate on every wait. Once released, later reads return at once.
    std::vector<NicInfo> read_host_nics() override {
        std::unique_lock lock{mutex_};
        if (++reads_ > 1) {
            changed_.notify_all();
            changed_.wait(lock, [&] { return released_; });
        }
        return {};
    }
    // Returns false if no second read has begun within ten seconds, so a watch loop that never
    // reads fails the test instead of blocking it.
    bool wait_until_hanging() {
        std::unique_lock lock{mutex_};
        return changed_.wait_for(lock, 10s, [&] { return reads_ > 1; });
    }
    void release() {
        std::lock_guard lock{mutex_};
        released_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int reads_ = 0;
    bool released_ = false;
};

// A loop that does not end at the stop holds the service no longer than the grace: the stop line
// follows one warning that names the loop, and the loop is left to end in its own time.
TEST(DiscoveryServiceStop, GivesUpOnALoopStillRunningAfterTheGraceAndNamesIt) {
    boost::asio::thread_pool blocking{2};
    auto sink = std::make_shared<test::LineSink>();
    auto adapters = std::make_shared<HangingHostAdapters>();
    // The config is the last parameter, so the check and the clock are passed as defaults to reach
    // it. A grace of 200 ms keeps the test short and far below the five seconds allowed for the
    // stop.
    auto service = std::make_shared<DiscoveryService>(
        std::make_shared<device::DeviceRegistry>(test::quiet_settings()), adapters, blocking,
        std::make_shared<spdlog::logger>("kestrino::service::discovery", sink), ReachabilityCheck{}, Clock{},
        DiscoveryConfig{.shutdown_grace = 200ms});
    boost::asio::io_context io;
    util::CancellationToken stop;
    auto task = util::spawn(io.get_executor(), service->run(stop));
    std::thread runner{[&] { io.run(); }};
    struct Release {
        std::shared_ptr<HangingHostAdapters> adapters;
        ~Release() { adapters->release(); }
    } release_at_end{adapters};

    ASSERT_TRUE(adapters->wait_until_hanging());  // the adapter watch's read, a second after the start
    stop.cancel();
    // The read is still hanging here, so the task can finish only by giving up on that loop.
    EXPECT_TRUE(test::eventually([&] { return task.is_finished(); }, 5s));
    // ElementsAre demands exactly these two lines in this order, so a second loop in the warning
    // or any extra line fails.
    EXPECT_THAT(sink->lines(), ElementsAre("warning Gave up waiting for tasks at shut-down: adapter watch",
                                           "info Discovery service stopped"));
    // The release has to come before the joins: the hanging read would otherwise keep its thread
    // waiting and the test would not end.
    adapters->release();
    runner.join();
    blocking.join();
}

TEST(DiscoveryServiceFlood, NewDevicesAndTheirLinesPastTheirBudgetsAreSummedUpOnce) {
    boost::asio::thread_pool blocking{1};
    auto sink = std::make_shared<test::LineSink>();
    auto log = std::make_shared<spdlog::logger>("kestrino::service::discovery", sink);
    auto registry = std::make_shared<device::DeviceRegistry>(test::quiet_settings());
    // Nothing comes back with time: what the bursts allow is all there is.
    auto service = std::make_shared<DiscoveryService>(
        registry, std::make_shared<FixedHostAdapters>(), blocking, log, ReachabilityCheck{}, Clock{},
        DiscoveryConfig{.new_devices = {.burst = 5, .per_second = 0}, .flood_lines = {.burst = 3, .per_second = 0}});
    // The serial number is part of the device id, so every number stands for a device of its own.
    auto reply_of = [](int serial) {
        auto reply = sample_reply();
        reply.results.device_details.serial_number = std::to_string(serial);
        return reply;
    };
    // Of eight new devices the budget of 5 lets five into the registry and turns three away. Those
    // five would each write a line, but the line budget is 3, so two are left out. These are the 3
    // and the 2 in the warnings below.
    for (int serial = 1; serial <= 8; ++serial) service->handle_discovery_response(reply_of(serial));
    EXPECT_EQ(registry->list().size(), 5u);
    EXPECT_EQ(sink->count("info Discovered device Device {"), 3u);
    // A listed device answers as ever.
    service->handle_discovery_response(reply_of(1));
    EXPECT_EQ(registry->list().size(), 5u);

    // Reporting also resets the counts: the second call finds nothing new to tell, and the number
    // of warnings stays at two.
    service->report_flood();
    EXPECT_EQ(sink->count("warning Ignored 3 replies of devices not listed yet: too many new devices in a short time"),
              1u);
    EXPECT_EQ(sink->count("warning Left out 2 \"Discovered device\" lines: too many in a short time"), 1u);
    service->report_flood();
    EXPECT_EQ(sink->count("warning"), 2u);
}

}  // namespace
}  // namespace kestrino::service::discovery
