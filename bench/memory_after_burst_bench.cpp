// What the whole hub holds after work: the real program in a namespace test bed with one simulated
// device connected, a ZeroMQ device peer sending a burst of 1 MB images as fast as the gateway
// takes them. The hub's RSS is read fresh (the anchor), at the peak of the burst (VmHWM) and 10 s
// after the last image is stored; the goal is an idle hub after work under 50 MB.
//
// Usage (as root, from a release build): memory_after_burst_bench [images] [rounds]

#include "e2e/hub_harness.hpp"
#include "support/proc_figures.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
namespace e2e = kestrino::e2e;
using kestrino::test::load_average;
using kestrino::test::status_kib;
using verb = boost::beast::http::verb;

long stored(const e2e::Hub& hub) {
    const auto rows = hub.query("SELECT COUNT(*) FROM image_data");
    return rows.empty() ? 0 : std::stol(rows[0]);
}

}  // namespace

int main(int argc, char** argv) {
    const int images = argc > 1 ? std::stoi(argv[1]) : 1000;
    const int rounds = argc > 2 ? std::stoi(argv[2]) : 2;
    if (auto why = e2e::Hub::unavailable()) {
        std::cerr << "no network namespace test bed: " << *why << "\n";
        return 2;
    }
    std::printf("load average at start: %s\n", load_average().c_str());
    e2e::Hub hub;
    const std::string connected = std::string{"/api/devices/connected/"} + e2e::kDeviceId;
    const bool reachable = e2e::wait_until(
        [&] {
            const auto list = nlohmann::json::parse(hub.request(verb::get, "/api/devices").body, nullptr, false);
            return list.is_array() && !list.empty() && list[0].value("isAccessible", false);
        },
        10s);
    if (!reachable || hub.request(verb::put, connected).status != 200) {
        std::cerr << "the simulated device could not be connected\n" << hub.log();
        return 1;
    }
    std::this_thread::sleep_for(3s);  // settled after start
    std::printf("fresh hub: RSS %ld KiB\n", status_kib(hub.pid(), "VmRSS:"));

    e2e::DevicePeer peer{hub.bed().device()};
    e2e::Bytes data(1 << 20);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7919 >> 3);
    data[0] = 0xFF;
    data[1] = 0xD8;
    long total = 0;
    for (int round = 0; round < rounds; ++round) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < images; ++i) {
            char uuid[37];
            std::snprintf(uuid, sizeof uuid, "5e0c2a3b-4d5e-4f60-8a7b-%012u",
                          static_cast<unsigned>(round * 1000000 + i) % 1000000000u);
            if (!peer.send(e2e::DevicePeer::image_message(uuid, data))) {
                std::cerr << "the hub stopped taking images\n";
                return 1;
            }
        }
        total += images;
        // Stored or dropped: the burst is over when the count stops moving.
        long last = -1;
        for (;;) {
            std::this_thread::sleep_for(500ms);
            const long now = stored(hub);
            if (now == last) break;
            last = now;
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const long peak = status_kib(hub.pid(), "VmHWM:");
        const long at_end = status_kib(hub.pid(), "VmRSS:");
        std::this_thread::sleep_for(10s);
        std::printf("burst %d: %d images of 1 MiB, %ld stored in all, %.1f s; RSS peak %ld KiB, at the end %ld KiB, "
                    "10 s later %ld KiB\n",
                    round + 1, images, last, seconds, peak, at_end, status_kib(hub.pid(), "VmRSS:"));
    }
    (void)total;
    std::printf("load average at end: %s (figures taken under this load)\n", load_average().c_str());
    return 0;
}
