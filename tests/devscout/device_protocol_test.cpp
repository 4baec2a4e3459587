#include <devscout/device_protocol.hpp>
#include <devscout/messages.hpp>
#include <devscout/sdk_constants.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/system/system_error.hpp>

#include <cryptopp/aes.h>
#include <cryptopp/base64.h>
#include <cryptopp/filters.h>
#include <cryptopp/modes.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "devscout/next_event.hpp"
#include "devscout/p7_capture.hpp"
#include "wire_format.hpp"
#include "testbed/loopback.hpp"
#include "testbed/netns.hpp"
#include "testbed/udp_peer.hpp"
#include "support/eventually.hpp"

using namespace std::chrono_literals;
using devscout_test::next_event;
using kestrino::testbed::loopback_address;
using kestrino::testbed::run_in;
using kestrino::testbed::UdpPeer;
using kestrino::testbed::UdpPeerOptions;
using nlohmann::json;
using sdk::system::event_type;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::UnorderedElementsAre;

namespace {

// An upper limit for a wait and not a pause: a receive that succeeds returns as soon as the
// datagram is there.
constexpr auto kWait = 5s;
// Bound by engines in client mode, and the destination of replies.
constexpr std::uint16_t kHubPort = 33002;
// Bound by engines in device mode, and the destination of requests.
constexpr std::uint16_t kDevicePort = 33001;
using Engine = std::unique_ptr<ds::idevice_protocol>;
using Event = std::shared_ptr<ds::event_with_metadata>;

ds::network_card_info card(std::string_view ip, std::string_view mask = "255.255.255.0") {
    return {.ip = std::string{ip}, .mask = std::string{mask}, .mac = "02:00:00:00:00:01"};
}

// What tests compare of an event: its kind, its request id, where it came from and in.
struct Seen {
    event_type type;
    std::string request_id;
    std::string sender_ip;
    std::string nic_ip;
    // The matchers compare whole Seen values, so all four fields have to agree.
    friend bool operator==(const Seen&, const Seen&) = default;
    // Lets GoogleTest print the fields in a failure; the type appears as its number.
    friend std::ostream& operator<<(std::ostream& os, const Seen& s) {
        return os << static_cast<int>(s.type) << " " << s.request_id << " from " << s.sender_ip << " on " << s.nic_ip;
    }
};

// A missing event becomes a value that equals no real one, so a timeout shows up as a readable
// mismatch instead of a null dereference.
Seen seen(const Event& e) {
    if (!e) return {event_type::UNKNOWN, "<no event>", "", ""};
    return {e->message->type_of_service(), e->message->request_id(), e->sender_ip, e->nic_ip};
}

// Returns exactly count entries even when events are missing, because seen() fills the gaps.
// Callers may therefore index the result without checking its size.
std::vector<Seen> next_events(ds::idevice_protocol& engine, std::size_t count) {
    std::vector<Seen> got;
    for (std::size_t i = 0; i < count; ++i) got.push_back(seen(next_event(engine)));
    return got;
}

ds::discovery_response device_reply(const std::string& request_id) {
    ds::discovery_response reply;
    reply.set_request_id(request_id);
    reply.set_article_number("1110001");
    reply.set_serial_number("24010042");
    reply.set_mac("02:00:00:00:00:02");
    reply.set_ip("198.51.100.2");
    reply.set_mask("255.255.255.0");
    reply.set_network_method(sdk::system::network_method_type::DHCP);
    reply.set_user_defined_name("Line 3 \xE2\x9C\x93");  // non-ASCII travels as UTF-8
    return reply;
}

// The credential cipher, written out here with Crypto++ so that the wire form is checked against
// an independent reading: AES-CBC under the credential key, zero IV, PKCS#7, Base64.
std::string decipher(const std::string& base64) {
    std::string plain;
    const std::string& key = sdk::crypto::CREDENTIAL_KEY;
    const CryptoPP::byte iv[CryptoPP::AES::BLOCKSIZE] = {};
    CryptoPP::CBC_Mode<CryptoPP::AES>::Decryption aes{reinterpret_cast<const CryptoPP::byte*>(key.data()), key.size(), iv};
    // With the second argument true the source pumps all its data through the chain inside its
    // constructor, so plain is complete when the statement ends. Each filter owns the one attached
    // to it, which is why the objects made with new are not deleted here. The Base64 decoder skips
    // line breaks, and wrong padding makes the last stage throw.
    CryptoPP::StringSource{base64, true,
                           new CryptoPP::Base64Decoder{new CryptoPP::StreamTransformationFilter{aes, new CryptoPP::StringSink{plain}}}};
    return plain;
}

bool is_uuid_v4(const std::string& id) {
    // The 4 fixes the version and [89ab] the variant, and regex_match wants the whole string to
    // fit. Upper-case digits are refused. The pattern is static because compiling it is costly.
    static const std::regex pattern{"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"};
    return std::regex_match(id, pattern);
}

TEST(ProtocolException, NamesTheCardAndPortItFailedOn) {
    const ds::protocol_exception failure{"192.168.0.17", 33002};
    EXPECT_STREQ(failure.what(), "Socket bind failed on 192.168.0.17:33002");
    EXPECT_EQ(failure.ip(), "192.168.0.17");
    EXPECT_EQ(failure.port(), 33002U);
    try {
        // Throws a copy and catches it by the base class: the text has to survive the copying and
        // be reachable through std::exception alone.
        throw ds::protocol_exception{failure};
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Socket bind failed on 192.168.0.17:33002");
    }
}

// An engine without cards is legal. Sending reports -1, as nothing left, and asking for an event
// returns null at once for a wait of zero or less.
TEST(DeviceProtocol, WithoutCardsNothingIsSentAndNoEventComes) {
    const auto engine = ds::device_protocol::instance(ds::device_protocol::client_mode, {});
    const auto reply = device_reply("r-1");
    const ds::configuration_response configured;
    const ds::localize_response localized;
    EXPECT_EQ(engine->send_discovery_request(), -1);
    EXPECT_EQ(engine->send_discovery_response(&reply, "127.0.0.1"), -1);
    EXPECT_EQ(engine->send_configuration_request("1", "2", "198.51.100.9", "255.255.255.0", "198.51.100.254", "n",
                                                 sdk::system::network_method_type::PERSISTENT_IP, "u", "p", ""),
              -1);
    EXPECT_EQ(engine->send_configuration_response(&configured, "127.0.0.1"), -1);
    EXPECT_EQ(engine->send_localize_request("1", "2", "u", "p", ""), -1);
    EXPECT_EQ(engine->send_localize_response(&localized, "127.0.0.1"), -1);
    EXPECT_EQ(engine->get_next_event(0), nullptr);
    EXPECT_EQ(engine->get_next_event(-1), nullptr);
}

// A hub engine on a loopback card of this process, and a device engine on another, both on the
// machine's loopback interface; only unicast is sent here.
class DeviceProtocolLoopback : public testing::Test {
protected:
    // The addresses are declared before the engines because members are initialised in declaration
    // order and the engines are built from them.
    const std::string hub_ip_ = loopback_address(0);
    const std::string device_ip_ = loopback_address(1);
    Engine hub_ = ds::device_protocol::instance(ds::device_protocol::client_mode, {card(hub_ip_, "255.0.0.0")});
    Engine device_ = ds::device_protocol::instance(ds::device_protocol::device_mode, {card(device_ip_, "255.0.0.0")});

    // Sends a reply from the device engine straight to the hub card (same subnet).
    void reply(const std::string& request_id) {
        const auto message = device_reply(request_id);
        // In a helper a fatal assertion leaves only the helper. The calling test goes on and then
        // fails for lack of the event as well.
        ASSERT_GT(device_->send_discovery_response(&message, hub_ip_), 0);
    }
};

// A negative wait behaves like zero: the queue is looked at once and the call returns.
TEST_F(DeviceProtocolLoopback, EmptyQueueWithoutWaitGivesNothing) {
    EXPECT_EQ(hub_->get_next_event(0), nullptr);
    EXPECT_EQ(hub_->get_next_event(-5), nullptr);
}

TEST_F(DeviceProtocolLoopback, RepliesOfOneCardComeOutInArrivalOrder) {
    reply("r-1");
    reply("r-2");
    reply("r-3");
    const Seen first{event_type::DISCOVERY_RESPONSE, "r-1", device_ip_, hub_ip_};
    EXPECT_THAT(next_events(*hub_, 3),
                ElementsAre(first, Seen{event_type::DISCOVERY_RESPONSE, "r-2", device_ip_, hub_ip_},
                            Seen{event_type::DISCOVERY_RESPONSE, "r-3", device_ip_, hub_ip_}));
}

TEST_F(DeviceProtocolLoopback, ReplyCarriesTheDevicesMessageWhole) {
    const auto sent = device_reply("r-1");
    ASSERT_GT(device_->send_discovery_response(&sent, hub_ip_), 0);
    const auto got = next_event(*hub_);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->message->type_of_service(), event_type::DISCOVERY_RESPONSE);
    // Compares complete messages, so a field that is lost or changed between JSON writing and
    // reading shows up here, including the non-ASCII name.
    EXPECT_TRUE(dynamic_cast<const ds::discovery_response&>(*got->message) == sent);
}

TEST_F(DeviceProtocolLoopback, WaitReturnsAnEventThatArrivesMeanwhile) {
    // The reply may be sent before or after the main thread starts to wait; the event has to come
    // out in both orders.
    std::thread later{[this] { reply("r-late"); }};
    const auto got = hub_->get_next_event(static_cast<int>(std::chrono::milliseconds{kWait}.count()));
    // Joined before anything else can end the test, because destroying a thread that is still
    // joinable terminates the program.
    later.join();
    EXPECT_EQ(seen(got), (Seen{event_type::DISCOVERY_RESPONSE, "r-late", device_ip_, hub_ip_}));
}

TEST_F(DeviceProtocolLoopback, DatagramsThatAreNoMessageMakeNoEvent) {
    // Port 0 lets the system choose a free one; the sender's port does not matter to the hub.
    UdpPeer sender{loopback_address(2), 0};
    // The empty string goes out as a datagram of length zero, so the expected return value of
    // send_to is 0 for it. The others are broken JSON, JSON of the wrong shape and an action that
    // is not supported.
    for (const auto& garbage : {std::string{}, std::string{"not json"}, std::string{"{}"}, std::string{"[1,2]"},
                                      std::string{R"({"action":"SUBSCRIBE","id":"x","parameters":{}})"},
                                      std::string(2000, '{')})
        ASSERT_EQ(sender.send_to(garbage, hub_ip_, kHubPort), static_cast<long>(garbage.size()));
    reply("r-after");
    // The reply, sent last, is the first event.
    EXPECT_EQ(seen(next_event(*hub_)), (Seen{event_type::DISCOVERY_RESPONSE, "r-after", device_ip_, hub_ip_}));
    // The garbage must not be queued behind the reply either.
    EXPECT_EQ(hub_->get_next_event(0), nullptr);
}

// Null is refused with -1 although the card could send, unlike in the test without cards, where
// there is nothing to send from.
TEST_F(DeviceProtocolLoopback, NullReplyIsNotSent) {
    EXPECT_EQ(device_->send_discovery_response(nullptr, hub_ip_), -1);
    EXPECT_EQ(device_->send_configuration_response(nullptr, hub_ip_), -1);
    EXPECT_EQ(device_->send_localize_response(nullptr, hub_ip_), -1);
}

TEST(DeviceProtocolBind, ReportsEachBoundCardOnStandardOutput) {
    testing::internal::CaptureStdout();
    {
        // The inner scope ends the engine before the output is read, so text printed during
        // teardown would break the exact comparison too.
        const auto engine = ds::device_protocol::instance(
            ds::device_protocol::client_mode, {card(loopback_address(0), "255.0.0.0"), card(loopback_address(1), "255.0.0.0")});
    }
    // One line per card, in the order the cards were given. The missing space after the colon
    // belongs to the expected text.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Bind successfully on:" + loopback_address(0) +
                                                          ":33002\nBind successfully on:" + loopback_address(1) + ":33002\n");
}

struct ModeCase {
    const char* name;
    // A plain int, so that the table can hold a value that is not one of the named modes.
    int mode;
    std::uint16_t port;  // the port the card socket binds
    bool shares;         // whether a second socket asking for reuse may bind it too
};

class DeviceProtocolMode : public testing::TestWithParam<ModeCase> {};

TEST_P(DeviceProtocolMode, BindsTheModesPortAndSharesItOnlyAsADevice) {
    const auto ip = loopback_address(2);
    const auto engine = ds::device_protocol::instance(static_cast<ds::device_protocol::operating_mode>(GetParam().mode),
                                                      {card(ip, "255.0.0.0")});
    // In both modes a socket that does not ask for reuse is turned away, which proves that the
    // engine really holds this address and port.
    EXPECT_THROW((UdpPeer{ip, GetParam().port}), boost::system::system_error);
    bool shared = true;
    try {
        // Address reuse works only when both sockets ask for it. If this bind succeeds, the
        // engine's socket must have asked too.
        UdpPeer second{ip, GetParam().port, UdpPeerOptions{.reuse_address = true}};
    } catch (const boost::system::system_error&) {
        shared = false;
    }
    EXPECT_EQ(shared, GetParam().shares);
}

const ModeCase kModes[] = {
    {"device", 0, kDevicePort, true},
    {"client", 1, kHubPort, false},
    {"any_other_value", 7, kHubPort, false},  // acts as a client
};
INSTANTIATE_TEST_SUITE_P(Modes, DeviceProtocolMode, testing::ValuesIn(kModes),
                         [](const auto& info) { return std::string{info.param.name}; });

// Card sockets that stand in for real ones: they record what the engine does with them and fail
// where a test tells them to.
struct CardScript {
    std::string ip;
    std::string mask;
    // Zero lets the step succeed; the failing cases use -1.
    int broadcast_result = 0;
    int bind_result = 0;
    bool short_write = false;
};

class ScriptedCard : public ds::icommunication_udp {
public:
    // The journal is kept by reference and written to even by the destructor, so it has to outlive
    // the card. It lives in the fixture, while the engines are locals of the test body and go
    // first.
    ScriptedCard(CardScript script, std::vector<std::string>& journal)
        : script_{std::move(script)}, journal_{journal} {}
    ~ScriptedCard() override { note("destroyed"); }
    // The flag is written as its number. The expected journals show 2 for device mode and 1 for
    // client mode.
    int bind(ds::bind_flag flag) override {
        note("bind " + std::to_string(flag));
        return script_.bind_result;
    }
    void on_datagram_received(datagram_handler handler) override {
        note("handler");
        // Kept so that receive() can run it directly on the calling thread. An event is therefore
        // handled before receive() returns, and scripted tests need no waiting.
        handler_ = std::move(handler);
    }
    // As if the card had received `data` from a device.
    void receive(const std::string& data) { handler_(data, "198.51.100.2", kDevicePort); }
    // Notes the destination and keeps the full length even when a short write is played, in which
    // case the caller is told one byte less. The length is what tests compare with the engine's
    // return value.
    int write_datagram(const std::string& data, const std::string& ip, std::uint16_t port) override {
        note("to " + ip + ":" + std::to_string(port));
        last_length = static_cast<int>(data.size());
        return script_.short_write ? last_length - 1 : last_length;
    }
    int receive_broadcast_enable() override {
        note("broadcast");
        return script_.broadcast_result;
    }
    int receive_broadcast_disable() override { return 0; }
    std::string ip_address() const override { return script_.ip; }
    // The same port in either mode, because no real socket is bound. The bind failure message in
    // the failing card table gets its 33002 from a client-mode engine.
    std::uint16_t port() const override { return kHubPort; }
    std::string mask() const override { return script_.mask; }
    std::string mac_address() const override { return {}; }

    // Stays -1 until the first write, which lets a test prove that a card was never asked to send.
    int last_length = -1;

private:
    void note(const std::string& what) { journal_.push_back(script_.ip + " " + what); }
    CardScript script_;
    std::vector<std::string>& journal_;
    datagram_handler handler_;
};

class DeviceProtocolScripted : public testing::Test {
protected:
    // Builds an engine over scripted cards. The scripts give both the card descriptions passed to
    // the engine and, through the factory, the behaviour of each socket.
    Engine engine(ds::device_protocol::operating_mode mode, std::vector<CardScript> scripts,
                  std::chrono::milliseconds event_max_age = ds::device_protocol::default_event_max_age) {
        std::vector<ds::network_card_info> cards;
        for (const auto& script : scripts) cards.push_back(card(script.ip, script.mask));
        auto sockets = std::make_unique<ds::communication_udp_sockets>(
            [this, scripts, next = std::size_t{0}](const ds::network_card_info&) mutable {
                // The lambda counts its own calls and picks the script by that count, so script
                // and card match as long as sockets are made in card order. It is mutable for this
                // reason.
                auto made = std::make_unique<ScriptedCard>(scripts[next++], journal_);
                // Remembers the address before ownership passes to the engine. The pointer is
                // valid only while that engine lives. Pointers add up over several engines in one
                // test, so back() is the newest card.
                cards_.push_back(made.get());
                return made;
            },
            cards);
        return std::make_unique<ds::device_protocol>(mode, std::move(sockets), event_max_age);
    }
    // What the cards were asked to send, from the first engine call on.
    std::vector<std::string> sends() const {
        std::vector<std::string> sent;
        // Keeps only the write entries: " to " with its spaces does not occur in the notes for
        // bind, broadcast, handler or destruction.
        for (const auto& line : journal_)
            if (line.find(" to ") != std::string::npos) sent.push_back(line);
        return sent;
    }

    std::vector<std::string> journal_;
    std::vector<ScriptedCard*> cards_;
};

struct DestinationCase {
    const char* name;
    ds::device_protocol::operating_mode mode;
    std::string target;  // empty: a request
    // The expected journal entries, in card order. A card without an entry here must not have
    // sent.
    std::vector<std::string> sends;
};

// Takes the parameter through WithParamInterface because the base fixture is already a
// testing::Test.
class DeviceProtocolDestination : public DeviceProtocolScripted,
                                  public testing::WithParamInterface<DestinationCase> {};

TEST_P(DeviceProtocolDestination, EveryCardWithAnAddressSendsToItsDestination) {
    const auto& param = GetParam();
    // The card without an address stands in the middle, so skipping it must not stop the engine
    // from reaching the third one.
    const auto protocol = engine(param.mode, {{.ip = "198.51.100.17", .mask = "255.255.255.0"},
                                              {.ip = "0.0.0.0", .mask = "0.0.0.0"},
                                              {.ip = "203.0.113.5", .mask = "255.255.0.0"}});
    const auto reply = device_reply("r-1");
    const int length =
        param.target.empty() ? protocol->send_discovery_request() : protocol->send_discovery_response(&reply, param.target);
    EXPECT_EQ(sends(), param.sends);
    // The call returns the length of one message and not the sum over the cards.
    EXPECT_EQ(length, cards_[0]->last_length);
    EXPECT_EQ(cards_[0]->last_length, cards_[2]->last_length);
    EXPECT_EQ(cards_[1]->last_length, -1);
}

const DestinationCase kDestinations[] = {
    {"request", ds::device_protocol::client_mode, "",
     {"198.51.100.17 to 255.255.255.255:33001", "203.0.113.5 to 255.255.255.255:33001"}},
    {"reply_in_first_subnet", ds::device_protocol::device_mode, "198.51.100.40",
     {"198.51.100.17 to 198.51.100.40:33002", "203.0.113.5 to 255.255.255.255:33002"}},
    {"reply_in_second_subnet", ds::device_protocol::device_mode, "203.0.200.1",
     {"198.51.100.17 to 255.255.255.255:33002", "203.0.113.5 to 203.0.200.1:33002"}},
    {"reply_to_loopback", ds::device_protocol::device_mode, "127.0.0.1",
     {"198.51.100.17 to 127.0.0.1:33002", "203.0.113.5 to 127.0.0.1:33002"}},
    {"reply_to_unreadable_target", ds::device_protocol::device_mode, "not an address",
     {"198.51.100.17 to 255.255.255.255:33002", "203.0.113.5 to 255.255.255.255:33002"}},
};
INSTANTIATE_TEST_SUITE_P(Targets, DeviceProtocolDestination, testing::ValuesIn(kDestinations),
                         [](const auto& info) { return std::string{info.param.name}; });

// The failing card comes first, so the journal entry of the second shows that the loop over the
// cards goes on after an error.
TEST_F(DeviceProtocolScripted, ShortSendOnOneCardFailsTheCallButTheOtherCardsAreServed) {
    const auto protocol = engine(ds::device_protocol::client_mode,
                                 {{.ip = "198.51.100.17", .mask = "255.255.255.0", .short_write = true},
                                  {.ip = "203.0.113.5", .mask = "255.255.0.0"}});
    EXPECT_EQ(protocol->send_localize_request("1", "2", "u", "p", ""), -1);
    EXPECT_THAT(sends(), ElementsAre("198.51.100.17 to 255.255.255.255:33001", "203.0.113.5 to 255.255.255.255:33001"));
}

TEST_F(DeviceProtocolScripted, MessageThatWaitedLongerThanItsAgeIsDroppedAndCounted) {
    const auto text = json(device_reply("r-1")).dump();
    // An age of one hour cannot run out during the test, so the message has to come through and
    // nothing may be counted as dropped.
    const auto patient = engine(ds::device_protocol::client_mode, {{.ip = "198.51.100.17", .mask = "255.255.255.0"}},
                                std::chrono::hours{1});
    cards_.back()->receive(text);
    EXPECT_EQ(seen(patient->get_next_event(0)).request_id, "r-1");
    EXPECT_EQ(patient->take_dropped_events(), 0U);

    // Any wait at all is too long for this one.
    const auto hasty = engine(ds::device_protocol::client_mode, {{.ip = "198.51.100.18", .mask = "255.255.255.0"}},
                              std::chrono::milliseconds{0});
    // The factory has added the second engine's card by now, so back() no longer means the first
    // engine's card.
    cards_.back()->receive(text);
    cards_.back()->receive(text);
    // A single call passes over both outdated messages and returns null instead of handing out the
    // older one.
    EXPECT_EQ(hasty->get_next_event(0), nullptr);
    EXPECT_EQ(hasty->take_dropped_events(), 2U);
    // Taking the count resets it, so the same two messages are not reported twice.
    EXPECT_EQ(hasty->take_dropped_events(), 0U);
}

TEST_F(DeviceProtocolScripted, EachCardIsEnabledBoundAndHeardInCardOrderAndAllGoWithTheEngine) {
    {
        const auto protocol = engine(ds::device_protocol::device_mode, {{.ip = "198.51.100.17", .mask = "255.255.255.0"},
                                                                        {.ip = "203.0.113.5", .mask = "255.255.0.0"}});
    }
    // One card is set up completely before the next is touched: broadcast first, then bind, then
    // the handler. The cards are destroyed in the same order, not in reverse.
    EXPECT_THAT(journal_, ElementsAre("198.51.100.17 broadcast", "198.51.100.17 bind 2", "198.51.100.17 handler",
                                      "203.0.113.5 broadcast", "203.0.113.5 bind 2", "203.0.113.5 handler",
                                      "198.51.100.17 destroyed", "203.0.113.5 destroyed"));
}

// The second card fails a step of its set-up: the construction ends with that step's error, and
// every card made so far is destroyed.
struct FailingCardCase {
    const char* name;
    CardScript second;
    bool protocol_exception;  // else a std::runtime_error
    const char* what;
    // The whole journal, including the destructions, so a step carried out after the failure would
    // show as an extra entry.
    std::vector<std::string> journal;
};

class DeviceProtocolFailingCard : public DeviceProtocolScripted,
                                  public testing::WithParamInterface<FailingCardCase> {};

TEST_P(DeviceProtocolFailingCard, EndsTheConstructionAndDestroysEveryCard) {
    const auto& param = GetParam();
    const auto construct = [&] {
        engine(ds::device_protocol::client_mode, {{.ip = "198.51.100.17", .mask = "255.255.255.0"}, param.second});
    };
    if (param.protocol_exception) {
        // The inner catch checks the text and rethrows, so that EXPECT_THROW can still check the
        // type. Without the rethrow the macro would report that nothing was thrown.
        EXPECT_THROW(
            try { construct(); } catch (const ds::protocol_exception& e) {
                EXPECT_STREQ(e.what(), param.what);
                throw;
            },
            ds::protocol_exception);
    } else {
        EXPECT_THROW(
            try { construct(); } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), param.what);
                throw;
            },
            std::runtime_error);
    }
    // Compared only after the exception has left the constructor, when the cards have been
    // destroyed and have written their last entries.
    EXPECT_THAT(journal_, ElementsAreArray(param.journal));
}

// The two cases differ in how far the second card gets. A failed broadcast step leaves no bind
// entry, and a failed bind leaves no handler entry. The first card was ready in both cases and
// still has to be destroyed.
const FailingCardCase kFailingCards[] = {
    {"broadcast",
     {.ip = "203.0.113.5", .mask = "255.255.0.0", .broadcast_result = -1},
     false,
     "Cannot activate broadcast on socket",
     {"198.51.100.17 broadcast", "198.51.100.17 bind 1", "198.51.100.17 handler", "203.0.113.5 broadcast",
      "198.51.100.17 destroyed", "203.0.113.5 destroyed"}},
    {"bind",
     {.ip = "203.0.113.5", .mask = "255.255.0.0", .bind_result = -1},
     true,
     "Socket bind failed on 203.0.113.5:33002",
     {"198.51.100.17 broadcast", "198.51.100.17 bind 1", "198.51.100.17 handler", "203.0.113.5 broadcast",
      "203.0.113.5 bind 1", "198.51.100.17 destroyed", "203.0.113.5 destroyed"}},
};
INSTANTIATE_TEST_SUITE_P(SecondCard, DeviceProtocolFailingCard, testing::ValuesIn(kFailingCards),
                         [](const auto& info) { return std::string{info.param.name}; });

// Engines in the hub and the device namespace of the test bed: the hub has a card on each link.
class DeviceProtocolNetns : public kestrino::testbed::NetnsTest {
protected:
    // Only the construction runs inside the hub's namespace. A socket stays in the namespace it
    // was created in, so the test can use the engine from outside afterwards.
    Engine hub_engine(std::vector<ds::network_card_info> cards = {card(kestrino::testbed::kHubCard0),
                                                                   card(kestrino::testbed::kHubCard1)}) {
        return run_in(bed().hub(),
                      [&] { return ds::device_protocol::instance(ds::device_protocol::client_mode, cards); });
    }
    Engine device_engine(std::vector<ds::network_card_info> cards = {card(kestrino::testbed::kDeviceCard0),
                                                                      card(kestrino::testbed::kDeviceCard1)}) {
        return run_in(bed().device(),
                      [&] { return ds::device_protocol::instance(ds::device_protocol::device_mode, cards); });
    }
    // Hears every broadcast to the devices' port on one link of the device namespace.
    std::unique_ptr<UdpPeer> device_link_listener(std::string_view link) {
        // Bound to the broadcast address, the listener does not get unicast datagrams sent to a
        // card. It asks for address reuse because a second listener and a device engine may use
        // the same port at the same time.
        return run_in(bed().device(), [&] {
            return std::make_unique<UdpPeer>("255.255.255.255", kDevicePort,
                                             UdpPeerOptions{.reuse_address = true, .device = std::string{link}});
        });
    }
    // A bare socket at any address. It throws when the address is taken, which the teardown tests
    // use to prove that a port is free again.
    std::unique_ptr<UdpPeer> peer_in(const std::string& ns, std::string_view ip, std::uint16_t port,
                                     UdpPeerOptions options = {}) {
        return run_in(ns, [&] { return std::make_unique<UdpPeer>(ip, port, options); });
    }
};

TEST_F(DeviceProtocolNetns, DiscoveryRequestLeavesOncePerCardToTheBroadcastAddress) {
    using namespace kestrino::testbed;
    ds::test::P7Capture log;
    // The listeners are opened before the request is sent, because a datagram for a port that
    // nobody has bound is lost.
    auto link0 = device_link_listener(kDeviceLink0);
    auto link1 = device_link_listener(kDeviceLink1);
    const auto hub = hub_engine();

    const int length = hub->send_discovery_request();
    const auto on0 = link0->receive(kWait);
    const auto on1 = link1->receive(kWait);
    ASSERT_TRUE(on0 && on1);
    // The return value is the size of one datagram, although two were sent.
    EXPECT_EQ(length, static_cast<int>(on0->data.size()));
    EXPECT_EQ(on0->data, on1->data);
    EXPECT_EQ(on0->sender_ip, kHubCard0);
    EXPECT_EQ(on1->sender_ip, kHubCard1);
    EXPECT_EQ(on0->sender_port, kHubPort);
    const auto request = json::parse(on0->data);
    // Exactly action, id and parameters, so an additional member would be noticed by devices and
    // by this check.
    EXPECT_EQ(request.size(), 3U);
    EXPECT_EQ(request["action"], "GET");
    EXPECT_TRUE(is_uuid_v4(request["id"].get<std::string>())) << request["id"];
    EXPECT_EQ(request["parameters"], (json{{"deviceDetails", nullptr}}));
    EXPECT_THAT(log.lines(),
                ElementsAre(testing::Field(&ds::test::P7Capture::Line::message,
                                           "Sent " + std::to_string(length) + " bytes to: 255.255.255.255:33001"),
                            testing::Field(&ds::test::P7Capture::Line::message,
                                           "Sent " + std::to_string(length) + " bytes to: 255.255.255.255:33001")));

    // Once per card: what each link hears next is the next request, with a new id.
    ASSERT_GT(hub->send_discovery_request(), 0);
    const auto next0 = link0->receive(kWait);
    const auto next1 = link1->receive(kWait);
    ASSERT_TRUE(next0 && next1);
    EXPECT_NE(json::parse(next0->data)["id"], request["id"]);
    // Both links carry the same bytes, so one request keeps one id across all cards and only a new
    // call makes a new one.
    EXPECT_EQ(next0->data, next1->data);
}

TEST_F(DeviceProtocolNetns, DeviceAnswersByUnicastInItsSubnetAndByBroadcastElsewhere) {
    using namespace kestrino::testbed;
    // Both engines must be bound before the request goes out, or the device would miss it.
    const auto hub = hub_engine();
    const auto device = device_engine();

    ASSERT_GT(hub->send_discovery_request(), 0);
    // The device hears the request on each of its cards, from the hub's card on that link.
    const auto heard = next_events(*device, 2);
    // The id was generated by the hub, so the test takes it from the first event once both are
    // known to agree.
    ASSERT_EQ(heard[0].request_id, heard[1].request_id);
    const auto id = heard[0].request_id;
    EXPECT_THAT(heard, UnorderedElementsAre(Seen{event_type::DISCOVERY_REQUEST, id, std::string{kHubCard0},
                                                 std::string{kDeviceCard0}},
                                            Seen{event_type::DISCOVERY_REQUEST, id, std::string{kHubCard1},
                                                 std::string{kDeviceCard1}}));

    // Answering the hub's first card: card 0 shares its subnet and sends straight to it; card 1
    // does not and broadcasts, which the hub's second card hears.
    const auto answer = device_reply(id);
    const int length = device->send_discovery_response(&answer, std::string{kHubCard0});
    EXPECT_GT(length, 0);
    // The order is left open because the two links deliver independently of each other.
    EXPECT_THAT(next_events(*hub, 2),
                UnorderedElementsAre(
                    Seen{event_type::DISCOVERY_RESPONSE, id, std::string{kDeviceCard0}, std::string{kHubCard0}},
                    Seen{event_type::DISCOVERY_RESPONSE, id, std::string{kDeviceCard1}, std::string{kHubCard1}}));
}

TEST_F(DeviceProtocolNetns, ReplyToATargetOutsideTheCardsSubnetIsBroadcast) {
    using namespace kestrino::testbed;
    const auto hub = hub_engine();
    // Card 0 covers only 198.51.100.0/25, so 198.51.100.200 is outside both cards' subnets.
    const auto device = device_engine({card(kDeviceCard0, "255.255.255.128"), card(kDeviceCard1)});
    const auto answer = device_reply("r-out");
    ASSERT_GT(device->send_discovery_response(&answer, "198.51.100.200"), 0);
    // Nobody holds 198.51.100.200: the hub hears it on card 0 only as a broadcast.
    EXPECT_THAT(next_events(*hub, 2),
                UnorderedElementsAre(
                    Seen{event_type::DISCOVERY_RESPONSE, "r-out", std::string{kDeviceCard0}, std::string{kHubCard0}},
                    Seen{event_type::DISCOVERY_RESPONSE, "r-out", std::string{kDeviceCard1}, std::string{kHubCard1}}));
}

TEST_F(DeviceProtocolNetns, ReplyToLoopbackGoesThereFromEveryCard) {
    using namespace kestrino::testbed;
    auto local = peer_in(bed().device(), "127.0.0.1", kHubPort);
    const auto device = device_engine();
    ds::localize_response answer;
    answer.set_request_id("r-local");
    const int length = device->send_localize_response(&answer, "127.0.0.1");
    const auto first = local->receive(kWait);
    const auto second = local->receive(kWait);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(length, static_cast<int>(first->data.size()));
    // The datagrams keep the card addresses as senders, even though they go to loopback. The outer
    // parentheses protect the comma from the macro.
    EXPECT_THAT((std::vector{first->sender_ip, second->sender_ip}),
                UnorderedElementsAre(std::string{kDeviceCard0}, std::string{kDeviceCard1}));
}

TEST_F(DeviceProtocolNetns, CardWithoutAddressIsNeverSentFrom) {
    using namespace kestrino::testbed;
    {
        // In its own scope because a client engine does not share its port; it has to be gone
        // before the next hub engine binds.
        const auto lonely = hub_engine({card("0.0.0.0", "0.0.0.0")});
        EXPECT_EQ(lonely->send_discovery_request(), -1);
        EXPECT_EQ(lonely->send_localize_request("1", "2", "u", "p", ""), -1);
    }

    // Beside a card with an address (device mode shares the port), only that card sends.
    const auto hub = hub_engine({card(kHubCard0)});
    const auto device = device_engine({card("0.0.0.0", "0.0.0.0"), card(kDeviceCard0)});
    const auto answer = device_reply("r-1");
    EXPECT_GT(device->send_discovery_response(&answer, std::string{kHubCard0}), 0);
    EXPECT_EQ(seen(next_event(*hub)),
              (Seen{event_type::DISCOVERY_RESPONSE, "r-1", std::string{kDeviceCard0}, std::string{kHubCard0}}));
    // A second message as a marker: had the card without an address sent r-1 as well, that copy
    // would arrive before r-2 and be the next event.
    const auto marker = device_reply("r-2");
    EXPECT_GT(device->send_discovery_response(&marker, std::string{kHubCard0}), 0);
    EXPECT_EQ(seen(next_event(*hub)).request_id, "r-2");
}

TEST_F(DeviceProtocolNetns, ConfigurationRequestCarriesEncipheredCredentials) {
    using namespace kestrino::testbed;
    auto link0 = device_link_listener(kDeviceLink0);
    const auto device = device_engine();
    const auto hub = hub_engine();

    // Holds a two-byte character and spans several cipher blocks: 39 bytes are padded to 48, which
    // is three blocks of 16.
    const std::string password = "p\xC3\xA4ss word with more than sixteen bytes";
    // The empty last argument asks the engine to generate the request id.
    const int length = hub->send_configuration_request("1110001", "24010042", "198.51.100.50", "255.255.255.0",
                                                       "198.51.100.254", "Line 4",
                                                       sdk::system::network_method_type::PERSISTENT_IP, "admin",
                                                       password, "");
    const auto wire = link0->receive(kWait);
    ASSERT_TRUE(wire);
    EXPECT_EQ(length, static_cast<int>(wire->data.size()));
    // Known before anything is sent, for any request id of the same length.
    EXPECT_EQ(ds::device_protocol::configuration_request_length(
                  "1110001", "24010042", "198.51.100.50", "255.255.255.0", "198.51.100.254", "Line 4",
                  sdk::system::network_method_type::PERSISTENT_IP, "admin", password,
                  "00000000-0000-4000-8000-000000000000"),
              wire->data.size());
    const auto request = json::parse(wire->data);
    EXPECT_EQ(request["action"], "SET");
    EXPECT_TRUE(is_uuid_v4(request["id"].get<std::string>()));
    const auto& credentials = request["parameters"]["credentials"];
    // The line feed at the end is part of the wire form, and so counts in the length computed
    // above.
    EXPECT_TRUE(credentials["username"].get<std::string>().ends_with("\n"));
    // Deciphered with the independent chain, so an error made alike in the project's enciphering
    // and deciphering would still be found.
    EXPECT_EQ(decipher(credentials["username"]), "admin");
    EXPECT_EQ(decipher(credentials["password"]), password);
    EXPECT_EQ(request["parameters"]["configuration"]["network"],
              (json{{"gateway", "198.51.100.254"}, {"ip", "198.51.100.50"}, {"mask", "255.255.255.0"},
                    {"method", "PERSISTENT_IP"}, {"nic_name", ""}}));

    // A device reads the credentials back as they were given.
    const auto got = next_event(*device);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->message->type_of_service(), event_type::CONFIGURATION_REQUEST);
    const auto& received = dynamic_cast<const ds::configuration_request&>(*got->message);
    EXPECT_EQ(received.username(), "admin");
    EXPECT_EQ(received.password(), password);
    EXPECT_EQ(received.request_id(), request["id"]);
}

TEST_F(DeviceProtocolNetns, RequestsKeepTheCallersIdAndRefuseBadAddressesBeforeSending) {
    using namespace kestrino::testbed;
    auto link0 = device_link_listener(kDeviceLink0);
    const auto hub = hub_engine();
    const auto method = sdk::system::network_method_type::DHCP;

    EXPECT_THROW(
        try {
            // The last byte 256 is out of range. The address is checked before anything is sent,
            // and the error is an exception, not the -1 of a failed send.
            hub->send_configuration_request("1", "2", "198.51.100.256", "255.255.255.0", "0.0.0.0", "n", method, "u",
                                            "p", "id");
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Invalid IP address");
            throw;
        },
        std::invalid_argument);
    ASSERT_GT(hub->send_configuration_request("1", "2", "198.51.100.9", "255.255.255.0", "0.0.0.0", "n", method, "u",
                                              "p", "not a uuid"),
              0);
    ASSERT_GT(hub->send_localize_request("1", "2", "u", "p", "mine"), 0);
    ASSERT_GT(hub->send_localize_request("1", "2", "u", "p", ""), 0);

    std::vector<std::string> ids;
    // The hub sends each request from both cards, but this listener hears link 0 only, so three
    // accepted calls give three datagrams.
    for (int i = 0; i < 3; ++i) {
        const auto wire = link0->receive(kWait);
        ASSERT_TRUE(wire);
        ids.push_back(json::parse(wire->data)["id"]);
    }
    EXPECT_EQ(ids[0], "not a uuid");  // the refused request never left
    EXPECT_EQ(ids[1], "mine");
    EXPECT_TRUE(is_uuid_v4(ids[2])) << ids[2];
}

TEST_F(DeviceProtocolNetns, LocalizeRequestReachesTheDeviceWithItsCredentials) {
    using namespace kestrino::testbed;
    // The device has a single card, so it gets one event although the hub sends on both links.
    const auto device = device_engine({card(kDeviceCard1)});
    const auto hub = hub_engine();
    ASSERT_GT(hub->send_localize_request("1110001", "24010042", "", "secret", "loc-1"), 0);
    const auto got = next_event(*device);
    ASSERT_EQ(seen(got), (Seen{event_type::LOCALIZE_REQUEST, "loc-1", std::string{kHubCard1}, std::string{kDeviceCard1}}));
    const auto& received = dynamic_cast<const ds::localize_request&>(*got->message);
    EXPECT_EQ(received.article_number(), "1110001");
    EXPECT_EQ(received.serial_number(), "24010042");
    EXPECT_EQ(received.username(), "");
    EXPECT_EQ(received.password(), "secret");
}

TEST_F(DeviceProtocolNetns, TakenCardAddressFailsTheWholeEngineAndFreesTheOtherCard) {
    using namespace kestrino::testbed;
    auto holder = peer_in(bed().hub(), kHubCard1, kHubPort);
    try {
        // The hub's first card binds without trouble and the second meets the holder, so the
        // engine fails when it is already half built.
        hub_engine();
        ADD_FAILURE() << "the engine was built over a taken address";
    } catch (const ds::protocol_exception& e) {
        EXPECT_STREQ(e.what(), "Socket bind failed on 203.0.113.1:33002");
        EXPECT_EQ(e.ip(), kHubCard1);
        EXPECT_EQ(e.port(), kHubPort);
    }
    // Nothing of the first card is left: even the wildcard address of the port is free.
    EXPECT_NO_THROW(peer_in(bed().hub(), kHubCard0, kHubPort));
    // The holder has to let go first, since it would itself block the wildcard address.
    holder.reset();
    EXPECT_NO_THROW(peer_in(bed().hub(), "0.0.0.0", kHubPort));
}

// Replies of the given request ids, each padded by its name to exactly `size` bytes on the wire.
std::vector<std::string> replies_of_size(std::size_t count, std::size_t size) {
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < count; ++i) {
        auto reply = device_reply("burst-" + std::to_string(i));
        reply.set_serial_number(std::to_string(24010000 + i));
        reply.set_user_defined_name("");
        // Measured after the id and the serial number are set and with an empty name, because
        // "burst-7" and "burst-700" differ in length.
        const auto bare = json(reply).dump().size();
        // Each n is plain ASCII and adds one byte: a bare text of 400 bytes would get 600 of them
        // to reach 1000. The wanted size must not be below the bare one, as the unsigned
        // difference would wrap to a huge count.
        reply.set_user_defined_name(std::string(size - bare, 'n'));
        texts.push_back(json(reply).dump());
    }
    return texts;
}

TEST_F(DeviceProtocolNetns, BurstOfAThousandFullSizeRepliesLosesNone) {
    using namespace kestrino::testbed;
    // What the card's sockets take in is the question here: events may wait as long as this test
    // needs to take them, however slowly it runs.
    auto hub = run_in(bed().hub(), [] {
        // Builds the engine from real sockets by hand instead of through instance(), because the
        // maximum event age has to be given to the constructor.
        auto sockets = std::make_unique<ds::communication_udp_sockets>(
            [](const ds::network_card_info& c) { return std::make_unique<ds::communication_udp>(c, kHubPort); },
            std::vector<ds::network_card_info>{card(kHubCard0)});
        return std::make_unique<ds::device_protocol>(ds::device_protocol::client_mode, std::move(sockets),
                                                     std::chrono::hours{1});
    });
    auto device = peer_in(bed().device(), kDeviceCard0, 0);
    // All texts are made before the first send, so that building JSON does not slow the burst
    // down.
    const auto replies = replies_of_size(1000, ds::device_protocol::max_datagram_size);
    // All at once, as a fleet answers one discovery request.
    for (const auto& text : replies) ASSERT_EQ(device->send_to(text, kHubCard0, kHubPort), static_cast<long>(text.size()));

    // A set of ids, so a reply that arrived twice could not hide one that was lost.
    std::set<std::string> heard;
    while (heard.size() < replies.size()) {
        const auto got = next_event(*hub);
        // Without this a single lost reply would keep the loop running forever; the check of the
        // size below then reports how many came.
        if (!got) break;
        EXPECT_EQ(got->datagram_size, ds::device_protocol::max_datagram_size);
        heard.insert(got->message->request_id());
    }
    EXPECT_EQ(heard.size(), replies.size());
    EXPECT_EQ(hub->take_dropped_events(), 0U);
}

TEST_F(DeviceProtocolNetns, FullEventQueueDropsAndCountsUntilItIsTakenFrom) {
    using namespace kestrino::testbed;
    constexpr std::size_t kCapacity = ds::device_protocol::event_queue_capacity;
    constexpr std::size_t kBeyond = 100;
    auto hub = hub_engine({card(kHubCard0)});
    auto device = peer_in(bed().device(), kDeviceCard0, 0);
    // The smallest messages, so that the socket holds them all while the queue fills.
    for (std::size_t i = 0; i < kCapacity + kBeyond; ++i) {
        ds::discovery_request request;
        request.set_request_id("burst-" + std::to_string(i));
        ASSERT_GT(device->send_to(json(request).dump(), kHubCard0, kHubPort), 0);
    }

    std::uint64_t dropped = 0;
    // Each call resets the counter, so the parts are added up until they make exactly 100. One
    // drop too many would step over that value and the wait would fail.
    EXPECT_TRUE(kestrino::test::eventually([&] { return (dropped += hub->take_dropped_events()) == kBeyond; }));
    EXPECT_EQ(hub->take_dropped_events(), 0U);  // taken: counted once
    // The queue kept the oldest, in order.
    for (std::size_t i = 0; i < kCapacity; ++i) {
        // No waiting is needed, as the drops have shown that the queue is full. Messages 0 to
        // kCapacity - 1 must be there, so it is the newcomers that were turned away.
        const auto got = hub->get_next_event(0);
        ASSERT_TRUE(got) << i;
        ASSERT_EQ(got->message->request_id(), "burst-" + std::to_string(i));
    }
    EXPECT_EQ(hub->get_next_event(0), nullptr);
    // With room again, the next reply is queued.
    const auto after = json(device_reply("after")).dump();
    ASSERT_GT(device->send_to(after, kHubCard0, kHubPort), 0);
    EXPECT_EQ(seen(next_event(*hub)).request_id, "after");
}

TEST_F(DeviceProtocolNetns, DestroyingTheEngineDuringAFloodReturnsAndFreesThePort) {
    using namespace kestrino::testbed;
    auto hub = hub_engine();
    auto unicast = peer_in(bed().device(), kDeviceCard0, 0);
    // The second sender reaches the hub's other card by broadcast, so both cards are busy when the
    // engine goes.
    auto broadcast = peer_in(bed().device(), kDeviceCard1, 0, UdpPeerOptions{.broadcast = true});
    const auto text = json(device_reply("flood")).dump();
    // Atomic because the flood thread reads it while the main thread clears it.
    std::atomic<bool> flooding{true};
    std::thread flood{[&] {
        while (flooding) {
            unicast->send_to(text, kHubCard0, kHubPort);
            broadcast->send_to(text, "255.255.255.255", kHubPort);
        }
    }};
    // Not a fatal check on purpose of the thread: leaving the test here would destroy the flood
    // thread while it is still joinable and terminate the program.
    EXPECT_TRUE(next_event(*hub));  // the flood is being taken in
    // The flood is still running at this point. Stopping it first would let the sockets close in
    // silence and prove nothing about datagrams arriving during teardown.
    hub.reset();
    flooding = false;
    flood.join();
    // Every socket of both cards is closed: even the wildcard address of the port is free.
    EXPECT_NO_THROW(peer_in(bed().hub(), "0.0.0.0", kHubPort));
}

}  // namespace
