#include <devscout/communication_udp.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/system/system_error.hpp>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "devscout/datagram_collector.hpp"
#include "testbed/loopback.hpp"
#include "testbed/netns.hpp"
#include "testbed/udp_peer.hpp"

using namespace std::chrono_literals;
using devscout_test::DatagramCollector;
using devscout_test::Received;
using kestrino::testbed::loopback_address;
using kestrino::testbed::UdpPeer;
using kestrino::testbed::UdpPeerOptions;
using testing::ElementsAre;
using testing::FieldsAre;
using testing::UnorderedElementsAre;

namespace {

constexpr auto kWait = 5s;

ds::network_card_info card_at(std::string ip, std::string mask = "255.0.0.0", std::string mac = "") {
    return {.ip = std::move(ip), .mask = std::move(mask), .mac = std::move(mac)};
}

// A port that is free on `ip` at this moment; the loopback addresses are this process's own, so
// nobody else takes it in between.
std::uint16_t free_port(const std::string& ip) { return UdpPeer{ip, 0}.port(); }

TEST(NetworkCardInfo, MovedFromRecordIsEmptyAndAssignable) {
    ds::network_card_info card{.ip = "198.51.100.1", .mask = "255.255.255.0", .mac = "00:11:22:33:44:55"};
    ds::network_card_info moved{std::move(card)};
    EXPECT_EQ(moved.ip, "198.51.100.1");
    EXPECT_THAT(card, FieldsAre("", "", ""));
    card = moved;
    EXPECT_THAT(card, FieldsAre("198.51.100.1", "255.255.255.0", "00:11:22:33:44:55"));
}

// Records the order in which sockets are destroyed, and can fail to be made.
class FakeCard : public ds::icommunication_udp {
public:
    FakeCard(std::string ip, std::vector<std::string>& destroyed) : ip_{std::move(ip)}, destroyed_{destroyed} {}
    ~FakeCard() override { destroyed_.push_back(ip_); }
    int bind(ds::bind_flag) override { return 0; }
    void on_datagram_received(datagram_handler) override {}
    int write_datagram(const std::string&, const std::string&, std::uint16_t) override { return -1; }
    int receive_broadcast_enable() override { return 0; }
    int receive_broadcast_disable() override { return 0; }
    std::string ip_address() const override { return ip_; }
    std::uint16_t port() const override { return 0; }
    std::string mask() const override { return {}; }
    std::string mac_address() const override { return {}; }

private:
    std::string ip_;
    std::vector<std::string>& destroyed_;
};

TEST(CommunicationUdpSockets, MakesOneSocketPerCardInCardOrder) {
    const std::vector<ds::network_card_info> cards{
        card_at("127.0.0.1", "255.0.0.0", "aa:aa:aa:aa:aa:aa"),
        card_at("0.0.0.0", "0.0.0.0", "bb:bb:bb:bb:bb:bb"),  // a card without address gets one too
        card_at("198.51.100.1", "255.255.255.0", "cc:cc:cc:cc:cc:cc"),
    };
    const ds::communication_udp_sockets sockets{
        [](const ds::network_card_info& card) { return std::make_unique<ds::communication_udp>(card, 33002); },
        cards};

    ASSERT_EQ(sockets.sockets().size(), 3U);
    for (std::size_t i = 0; i < cards.size(); ++i) {
        const auto& socket = *sockets.sockets()[i];
        EXPECT_EQ(socket.ip_address(), cards[i].ip);
        EXPECT_EQ(socket.mask(), cards[i].mask);
        EXPECT_EQ(socket.mac_address(), cards[i].mac);
        EXPECT_EQ(socket.port(), 33002);
    }
    const ds::communication_udp_sockets none{[](const ds::network_card_info&) { return nullptr; }, {}};
    EXPECT_TRUE(none.sockets().empty());
}

TEST(CommunicationUdpSockets, DestroysSocketsFirstToLastAlsoWhenTheFactoryFails) {
    std::vector<std::string> destroyed;
    auto factory = [&](const ds::network_card_info& card) -> std::unique_ptr<ds::icommunication_udp> {
        if (card.ip == "fail") throw std::runtime_error{"Cannot create socket"};
        return std::make_unique<FakeCard>(card.ip, destroyed);
    };
    { ds::communication_udp_sockets sockets{factory, {card_at("a"), card_at("b"), card_at("c")}}; }
    EXPECT_THAT(destroyed, ElementsAre("a", "b", "c"));

    destroyed.clear();
    EXPECT_THROW((ds::communication_udp_sockets{factory, {card_at("a"), card_at("b"), card_at("fail"), card_at("d")}}),
                 std::runtime_error);
    EXPECT_THAT(destroyed, ElementsAre("a", "b"));
}

struct FlagCase {
    const char* name;
    int flag;
    bool reuse;  // whether the card's address stays open to a second socket that asks for reuse
};

class CommunicationUdpBind : public testing::TestWithParam<FlagCase> {};

TEST_P(CommunicationUdpBind, AppliesTheReuseChoice) {
    const auto ip = loopback_address(0);
    const auto port = free_port(ip);
    ds::communication_udp card{card_at(ip), port};
    ASSERT_EQ(card.bind(static_cast<ds::bind_flag>(GetParam().flag)), 0);

    bool second_bound = true;
    try {
        UdpPeer second{ip, port, UdpPeerOptions{.reuse_address = true}};
    } catch (const boost::system::system_error&) {
        second_bound = false;
    }
    EXPECT_EQ(second_bound, GetParam().reuse);
}

const FlagCase kFlags[] = {
    {"default", 0, true}, {"exclusive", 1, false}, {"shared", 2, true},
    {"unchanged", 3, false},  // the socket's own setting: off
    {"above_range", 4, true},  {"negative", -1, true},
};
INSTANTIATE_TEST_SUITE_P(Flags, CommunicationUdpBind, testing::ValuesIn(kFlags),
                         [](const auto& info) { return std::string{info.param.name}; });

TEST(CommunicationUdp, ExchangesDatagramsWithItsOwnAddressAndPort) {
    const auto ip = loopback_address(0);
    const auto port = free_port(ip);
    DatagramCollector collector;
    ds::communication_udp card{card_at(ip), port};
    ASSERT_EQ(card.bind(ds::bind_exclusive), 0);
    card.on_datagram_received(collector.handler_for("card"));
    UdpPeer peer{loopback_address(1), 0};

    ASSERT_EQ(peer.send_to("", ip, port), 0);  // an empty datagram arrives as an empty text
    ASSERT_EQ(peer.send_to("hello", ip, port), 5);
    ASSERT_TRUE(collector.wait_for(2, kWait));
    EXPECT_THAT(collector.received(), ElementsAre(FieldsAre("card", "", loopback_address(1), peer.port()),
                                                  FieldsAre("card", "hello", loopback_address(1), peer.port())));

    EXPECT_EQ(card.write_datagram("answer", loopback_address(1), peer.port()), 6);
    const auto answer = peer.receive(kWait);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->data, "answer");
    EXPECT_EQ(answer->sender_ip, ip);
    EXPECT_EQ(answer->sender_port, port);
}

TEST(CommunicationUdp, BindOnATakenAddressFailsAndCanBeRetried) {
    const auto ip = loopback_address(0);
    const auto port = free_port(ip);
    ds::communication_udp card{card_at(ip), port};
    {
        UdpPeer holder{ip, port};
        EXPECT_EQ(card.bind(ds::bind_exclusive), -1);
    }
    EXPECT_EQ(card.bind(ds::bind_exclusive), 0);
}

// Card sockets in the hub namespace of the test bed, with devices' sockets on the other side of
// the links.
class CommunicationUdpNetns : public kestrino::testbed::NetnsTest {
protected:
    static constexpr std::uint16_t kPort = 33002;

    std::unique_ptr<ds::communication_udp> hub_card(std::string_view ip) {
        auto card = kestrino::testbed::run_in(bed().hub(), [&] {
            auto made = std::make_unique<ds::communication_udp>(card_at(std::string{ip}, "255.255.255.0"), kPort);
            EXPECT_EQ(made->bind(ds::bind_exclusive), 0) << ip;
            return made;
        });
        card->on_datagram_received(collector_.handler_for(std::string{ip}));
        return card;
    }
    std::unique_ptr<UdpPeer> device_peer(std::string_view ip) {
        return kestrino::testbed::run_in(bed().device(), [&] {
            return std::make_unique<UdpPeer>(ip, 33001, UdpPeerOptions{.broadcast = true});
        });
    }

    DatagramCollector collector_;
};

TEST_F(CommunicationUdpNetns, ReceivesUnicastAndTheBroadcastsOfItsOwnLink) {
    using namespace kestrino::testbed;
    auto card0 = hub_card(kHubCard0);
    auto card1 = hub_card(kHubCard1);
    auto device0 = device_peer(kDeviceCard0);
    auto device1 = device_peer(kDeviceCard1);

    ASSERT_EQ(device0->send_to("unicast", kHubCard0, kPort), 7);
    ASSERT_TRUE(collector_.wait_for(1, kWait));
    ASSERT_EQ(device0->send_to("broadcast0", "255.255.255.255", kPort), 10);
    ASSERT_TRUE(collector_.wait_for(2, kWait));
    ASSERT_EQ(device1->send_to("broadcast1", "255.255.255.255", kPort), 10);
    ASSERT_TRUE(collector_.wait_for(3, kWait));
    // One more round through both links: had a broadcast reached the wrong card, it would show.
    ASSERT_EQ(device0->send_to("end", kHubCard0, kPort), 3);
    ASSERT_EQ(device1->send_to("end", kHubCard1, kPort), 3);
    ASSERT_TRUE(collector_.wait_for(5, kWait));

    EXPECT_THAT(collector_.received(),
                UnorderedElementsAre(FieldsAre(kHubCard0, "unicast", kDeviceCard0, 33001),
                                     FieldsAre(kHubCard0, "broadcast0", kDeviceCard0, 33001),
                                     FieldsAre(kHubCard1, "broadcast1", kDeviceCard1, 33001),
                                     FieldsAre(kHubCard0, "end", kDeviceCard0, 33001),
                                     FieldsAre(kHubCard1, "end", kDeviceCard1, 33001)));
}

TEST_F(CommunicationUdpNetns, EveryCardOfOneLinkReceivesItsBroadcasts) {
    using namespace kestrino::testbed;
    use_own_bed();  // it gains an address
    ASSERT_EQ(std::system(("ip -n " + bed().hub() + " addr add 198.51.100.3/24 dev hub0").c_str()), 0);
    auto first = hub_card(kHubCard0);
    auto second = hub_card("198.51.100.3");  // same link, same port: no conflict
    auto device0 = device_peer(kDeviceCard0);

    ASSERT_EQ(device0->send_to("broadcast", "255.255.255.255", kPort), 9);
    ASSERT_TRUE(collector_.wait_for(2, kWait));
    ASSERT_EQ(device0->send_to("unicast", "198.51.100.3", kPort), 7);
    ASSERT_TRUE(collector_.wait_for(3, kWait));
    EXPECT_THAT(collector_.received(),
                UnorderedElementsAre(FieldsAre(kHubCard0, "broadcast", kDeviceCard0, 33001),
                                     FieldsAre("198.51.100.3", "broadcast", kDeviceCard0, 33001),
                                     FieldsAre("198.51.100.3", "unicast", kDeviceCard0, 33001)));
}

TEST_F(CommunicationUdpNetns, BroadcastNeedsTheOptionAndLeavesThroughTheCardsOwnLink) {
    using namespace kestrino::testbed;
    auto card0 = hub_card(kHubCard0);
    auto card1 = hub_card(kHubCard1);
    auto listen = [&](std::string_view link) {
        return run_in(bed().device(), [&] {
            return std::make_unique<UdpPeer>("255.255.255.255", 33001,
                                             UdpPeerOptions{.reuse_address = true, .device = std::string{link}});
        });
    };
    auto link0 = listen(kDeviceLink0);
    auto link1 = listen(kDeviceLink1);

    EXPECT_EQ(card1->write_datagram("refused", "255.255.255.255", 33001), -1);
    ASSERT_EQ(card1->receive_broadcast_enable(), 0);
    ASSERT_EQ(card1->write_datagram("hello", "255.255.255.255", 33001), 5);
    const auto got = link1->receive(kWait);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->data, "hello");
    EXPECT_EQ(got->sender_ip, kHubCard1);
    EXPECT_EQ(got->sender_port, kPort);
    ASSERT_EQ(card1->receive_broadcast_disable(), 0);
    EXPECT_EQ(card1->write_datagram("refused", "255.255.255.255", 33001), -1);

    // The other link saw none of it: the first thing it gets is a broadcast of its own card.
    ASSERT_EQ(card0->receive_broadcast_enable(), 0);
    ASSERT_EQ(card0->write_datagram("marker", "255.255.255.255", 33001), 6);
    const auto marker = link0->receive(kWait);
    ASSERT_TRUE(marker);
    EXPECT_EQ(marker->data, "marker");
}

}  // namespace
