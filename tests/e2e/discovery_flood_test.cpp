// A hostile device on the hub's link floods it with discovery replies of devices that do not
// exist, each with a new serial number, until the hub says it drops what comes faster than it can
// handle and leaves out new devices beyond its budget; a real device that answers right after must still be listed, and what the flood costs
// the hub stays bounded by the rates it allows over the time the run took.
#include "e2e/device_reply.hpp"
#include "e2e/hub_harness.hpp"
#include "support/bed_unavailable.hpp"
#include "support/proc_figures.hpp"
#include "testbed/udp_peer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

namespace kestrino::e2e {
namespace {

using namespace std::chrono_literals;
using verb = http::verb;

constexpr std::uint16_t kHubDiscoveryPort = 33002;
// The hub's lines for what it dropped and for the new devices it left out, logged at most once a
// second each.
constexpr const char* kDropped = "received discovery messages: they came faster than they could be handled";
constexpr const char* kLeftOut = "replies of devices not listed yet: too many new devices in a short time";

// The reply of a made-up device as a device sends it, its serial number left as "%08u".
std::string fake_reply_format() {
    return device_reply_text(DeviceReply{
        .request_id = "flood",
        .mac = "02:00:00:00:00:99",
        .ip = "198.51.100.99",
        .serial_number = "%08u",
        .name = std::string(300, 'f'),
    });
}

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

nlohmann::json devices(const Hub& hub) {
    const auto reply = hub.request(verb::get, "/api/devices");
    return reply.status == 200 ? nlohmann::json::parse(reply.body) : nlohmann::json::array();
}

bool listed(const Hub& hub, const std::string& id) {
    for (const auto& device : devices(hub))
        if (device["id"] == id) return true;
    return false;
}

TEST(E2eDiscoveryFlood, FakeDevicesCostBoundedLogAndARealDeviceIsStillListed) {
    if (auto why = Hub::unavailable()) KESTRINO_BED_UNAVAILABLE("network namespace test bed: " << *why);
    Hub hub;
    auto flooder = testbed::run_in(hub.bed().device(),
                                   [] { return std::make_unique<testbed::UdpPeer>(testbed::kDeviceCard0, 0); });
    const auto format = fake_reply_format();
    std::vector<char> datagram(format.size() + 16);  // "%08u" grows to 8 digits
    const auto flood_start = std::chrono::steady_clock::now();
    unsigned sent = 0;
    bool overwhelmed = false;
    // The guard only keeps a hub that is never overwhelmed from holding the run.
    while (!overwhelmed && std::chrono::steady_clock::now() - flood_start < 120s) {
        for (int burst = 0; burst < 5000; ++burst) {
            const int length = std::snprintf(datagram.data(), datagram.size(), format.c_str(), sent);
            if (flooder->send_to({datagram.data(), static_cast<std::size_t>(length)}, testbed::kHubCard0,
                                 kHubDiscoveryPort) > 0)
                ++sent;
        }
        const auto log = hub.log();
        overwhelmed = log.find(kDropped) != std::string::npos && log.find(kLeftOut) != std::string::npos;
    }
    const auto flood = std::chrono::steady_clock::now() - flood_start;
    ASSERT_TRUE(overwhelmed) << "sent " << sent << " replies and the hub neither dropped some nor left devices out";

    // A real device, right after the flood.
    testbed::NetnsProcess real{hub.bed().device(), DEVSCOUT_DEVICE_SIMULATOR,
                               {"--card", std::string{testbed::kDeviceCard0} + "/" + std::string{testbed::kMask},
                                "--serial", "24019999"}};
    ASSERT_TRUE(real.wait_for_line("ready"));
    const auto answering = std::chrono::steady_clock::now();
    // It answers the hub's next scan: the flood must not keep it off the list.
    EXPECT_TRUE(wait_until([&] { return listed(hub, "1110001_24019999"); })) << "sent " << sent;
    const auto delay = std::chrono::steady_clock::now() - answering;
    const auto since_flood = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                                              flood_start).count() + 1;

    // New devices are taken up to a burst and a rate, and each made-up one leaves 4 s later.
    EXPECT_LE(devices(hub).size(), 1000u + 100u * since_flood);
    const auto log = hub.log();
    // One line per new device up to a burst and a rate; what is dropped is counted, once a second.
    EXPECT_LE(count_of(log, "Discovered device"), 1000u + 10u * since_flood);
    const auto dropped_lines = count_of(log, kDropped);
    EXPECT_GE(dropped_lines, 1u);
    EXPECT_LE(dropped_lines, static_cast<std::size_t>(since_flood) + 1);
    EXPECT_LT(log.size(), 16u << 20);

    const long peak_kib = test::status_kib(hub.pid(), "VmHWM:");
    std::cout << "flood: " << sent << " replies in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(flood).count() << " ms; real device listed after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(delay).count() << " ms; hub peak RSS "
              << peak_kib / 1024 << " MiB; log " << log.size() / 1024 << " KiB" << std::endl;
    if (HasFailure()) std::cerr << "hub log tail:\n" << log.substr(log.size() > 20000 ? log.size() - 20000 : 0);
}

}  // namespace
}  // namespace kestrino::e2e
