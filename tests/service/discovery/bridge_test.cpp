/*
 * Checks the layer that passes discovery events and errors from the device library to a caller
 * through plain character buffers. A scripted protocol object takes the library's place, so the
 * tests decide which event comes next and which call throws. Buffers are filled with x beforehand,
 * which shows whether a call left them alone, cleared them or wrote a text. Creating a protocol is
 * tested with the real factory and an address that cannot be bound.
 */
#include "service/discovery/bridge/bridge.hpp"
#include "service/discovery/bridge/event_json.hpp"

#include <devscout/device_protocol.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestrino::service::discovery::bridge {
namespace {

using testing::HasSubstr;

// A protocol object that hands out prepared events and fails where it is told to.
class ScriptedProtocol final : public ds::idevice_protocol {
public:
    // Handed out from the front, one for each poll. An empty queue gives a null pointer, which
    // means that there is no event.
    std::deque<std::shared_ptr<ds::event_with_metadata>> events;
    bool throw_on_poll = false;
    bool throw_on_send = false;

    std::shared_ptr<ds::event_with_metadata> get_next_event(int) override {
        // Checked before the queue, so a failing poll does not consume an event.
        if (throw_on_poll) throw std::runtime_error{"poll"};
        if (events.empty()) return nullptr;
        auto next = events.front();
        events.pop_front();
        return next;
    }
    int send_discovery_request() const override {
        if (throw_on_send) throw std::runtime_error{"send"};
        // Any value other than -1 would do, as long as the test can recognise it after it has
        // passed through the bridge.
        return 42;
    }
    int send_discovery_response(const ds::discovery_response*, const std::string&) const override { return -1; }
    int send_configuration_request(const std::string&, const std::string&, const std::string&, const std::string&,
                                   const std::string&, const std::string&, const sdk::system::network_method_type&,
                                   const std::string&, const std::string&, const std::string&) const override {
        return -1;
    }
    int send_configuration_response(const ds::configuration_response*, const std::string&) const override { return -1; }
    int send_localize_request(const std::string&, const std::string&, const std::string&, const std::string&,
                              const std::string&) const override {
        return -1;
    }
    int send_localize_response(const ds::localize_response*, const std::string&) const override { return -1; }
};

// The request id and addresses are fixed, so two calls with the same article number render to the
// same text. The article is a parameter so that a test can slip in bytes that are not UTF-8.
std::shared_ptr<ds::event_with_metadata> localize_event(std::string article = "1110001") {
    auto reply = std::make_unique<ds::localize_response>();
    reply->set_request_id("0f8fad5b-d9cb-469f-a165-70867728950e");
    reply->set_article_number(std::move(article));
    reply->set_result(sdk::system::operation_result::ACCEPTED);
    return std::make_shared<ds::event_with_metadata>(ds::event_with_metadata{std::move(reply), "198.51.100.2", "198.51.100.1"});
}

// Reads up to the first zero byte, so the buffer must contain one.
std::string text_in(const std::vector<char>& buffer) { return std::string{buffer.data()}; }

TEST(Bridge, PollHandsOverWholeTextsOnlyAndLeavesTheBufferAloneWithoutAnEvent) {
    ScriptedProtocol protocol;
    std::vector<char> buffer(64, 'x');
    poll_device_protocol(protocol, buffer);
    // Without an event not a single byte is touched. That differs from a dropped event, which
    // leaves the buffer zeroed.
    EXPECT_EQ(buffer, std::vector<char>(64, 'x'));

    const auto expected = *event_to_json(*localize_event());
    // Exactly the text and its zero byte: handed over, the rest zeroed.
    std::vector<char> fits(expected.size() + 1, 'x');
    protocol.events.push_back(localize_event());
    poll_device_protocol(protocol, fits);
    EXPECT_EQ(text_in(fits), expected);
    EXPECT_EQ(fits.back(), '\0');

    // One byte short: dropped rather than cut.
    std::vector<char> short_buffer(expected.size(), 'x');
    // There is room for every character but not for the zero byte. A cut text would be broken
    // JSON, so the caller gets an empty one instead.
    protocol.events.push_back(localize_event());
    poll_device_protocol(protocol, short_buffer);
    EXPECT_EQ(short_buffer, std::vector<char>(expected.size(), '\0'));
}

TEST(Bridge, UnsupportedEventsAndFailuresGiveAnEmptyText) {
    ScriptedProtocol protocol;
    std::vector<char> buffer(256, 'x');
    // A discovery request is an event the bridge does not translate. It is reported on standard
    // output, and the buffer is cleared.
    protocol.events.push_back(std::make_shared<ds::event_with_metadata>(
        ds::event_with_metadata{std::make_unique<ds::discovery_request>(), "198.51.100.2", "198.51.100.1"}));
    testing::internal::CaptureStdout();
    poll_device_protocol(protocol, buffer);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Unsupported protocol event received\n");
    EXPECT_EQ(buffer, std::vector<char>(256, '\0'));

    // Refilled before each case, since zeros left by the previous one would make the check pass by
    // themselves.
    buffer.assign(256, 'x');
    protocol.events.push_back(localize_event("bad \xC3"));  // not UTF-8: cannot be rendered
    poll_device_protocol(protocol, buffer);
    EXPECT_EQ(text_in(buffer), "");

    buffer.assign(256, 'x');
    protocol.throw_on_poll = true;
    // The exception must stop inside the bridge; the caller only sees an empty text.
    poll_device_protocol(protocol, buffer);
    EXPECT_EQ(text_in(buffer), "");

    EXPECT_EQ(send_discovery_request(protocol), 42);
    protocol.throw_on_send = true;
    // A throwing send is turned into -1, while the byte count of a successful one is passed on as
    // it is.
    EXPECT_EQ(send_discovery_request(protocol), -1);
}

TEST(Bridge, CreationReportsTheCardThatCannotBeBound) {
    // An address this host does not have: its socket cannot be bound.
    const std::vector<FfiNetworkCardInfo> cards{{.ip = "203.0.113.77", .mask = "255.255.255.0", .mac = "02:00:00:00:00:09"}};
    std::vector<char> error(1024, 'x');
    testing::internal::CaptureStdout();
    auto protocol = create_device_protocol(OperatingMode::Client, cards, error);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Exception: Socket bind failed on 203.0.113.77:33002\n");
    EXPECT_EQ(protocol, nullptr);
    // The buffer receives only the address and port that failed; the full sentence goes to
    // standard output.
    EXPECT_EQ(text_in(error), "203.0.113.77:33002");
    EXPECT_EQ(error.back(), '\0');

    // A short buffer gets what fits, still zero-terminated.
    std::vector<char> small(8, 'x');
    testing::internal::CaptureStdout();
    EXPECT_EQ(create_device_protocol(OperatingMode::Client, cards, small), nullptr);
    (void)testing::internal::GetCapturedStdout();
    // Eight bytes hold seven characters and the zero. Unlike an event, an error text may be cut,
    // as its beginning is still useful.
    EXPECT_EQ(text_in(small), "203.0.1");

    // No card at all: an object without sockets, whose sends all fail.
    auto empty = create_device_protocol(OperatingMode::Client, {}, error);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(send_discovery_request(*empty), -1);
}

TEST(Bridge, CapabilityNeedsEveryBitOfTheFlag) {
    // 0x400B consists of the bits 0x4000, 0x8, 0x2 and 0x1. So 0x3 is fully contained and 0x4 is
    // not, and a value of 0x1 has only half of 0x3. A flag of zero asks for nothing and is met
    // even by zero.
    EXPECT_TRUE(has_capability(0x400B, 0x4000));
    EXPECT_TRUE(has_capability(0x400B, 0x3));
    EXPECT_FALSE(has_capability(0x400B, 0x4));
    EXPECT_FALSE(has_capability(0x1, 0x3));
    EXPECT_TRUE(has_capability(0, 0));
}

}  // namespace
}  // namespace kestrino::service::discovery::bridge
