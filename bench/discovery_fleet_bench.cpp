// The whole hub against a fleet of 1,000 devices: the real program in the hub namespace of a test
// bed, a responder in the device namespace sending each device's discovery reply once a second,
// paced over the second. Every reply also goes to a bare receiver in the hub namespace that
// receives it and parses it once with nlohmann (the anchor). Both are measured over the same
// windows: the hub's CPU time from /proc, the anchor's as its thread's CPU time; each window is a
// pair. The first half of the windows runs without a client, the second with status WebSocket
// clients reading everything the hub sends; the hub's RSS (and its peak) is read while they are
// connected and 10 s after they have left.
//
// Usage (as root, from a release build):
//   discovery_fleet_bench [devices] [window seconds] [windows] [status clients]

#include "e2e/device_reply.hpp"
#include "e2e/hub_harness.hpp"
#include "support/proc_figures.hpp"
#include "testbed/netns.hpp"
#include "testbed/udp_peer.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace e2e = kestrino::e2e;
using kestrino::test::load_average;
using kestrino::test::status_kib;
namespace testbed = kestrino::testbed;

constexpr std::uint16_t kHubDiscoveryPort = 33002;
constexpr std::uint16_t kAnchorPort = 34002;

// One device's reply as a device sends it.
std::string reply_of(int n) {
    return e2e::device_reply_text(e2e::DeviceReply{
        .request_id = "7d444840-9dc0-11d1-b245-5ffdce74fad2",
        .mac = fmt::format("02:00:00:00:{:02X}:{:02X}", n / 256, n % 256),
        .ip = fmt::format("198.51.100.{}", 10 + n % 240),
        .gateway = "198.51.100.254",
        .method = "DHCP",
        .nic_name = "eth0",
        .serial_number = fmt::format("2402{:04}", n),
        .name = fmt::format("Line {} inspection", n),
    });
}

double process_cpu_seconds(pid_t pid) {
    std::ifstream in{"/proc/" + std::to_string(pid) + "/stat"};
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields{text.substr(text.rfind(')') + 2)};
    std::string field;
    unsigned long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stoul(field);
        if (i == 15) stime = std::stoul(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double thread_cpu_seconds(clockid_t clock) {
    timespec t{};
    ::clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Receives and parses every datagram sent to it; its thread's CPU clock is read from outside.
class Anchor {
public:
    explicit Anchor(const std::string& ns)
        : socket_{testbed::run_in(ns, [this] {
              asio::ip::udp::socket s{io_, {asio::ip::make_address(testbed::kHubCard0), kAnchorPort}};
              s.set_option(asio::socket_base::receive_buffer_size{4 << 20});
              // A receive wakes up now and then to see whether the anchor is being stopped.
              const timeval wake{.tv_sec = 0, .tv_usec = 200000};
              ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wake, sizeof wake);
              return s;
          })} {
        thread_ = std::thread{[this] {
            ::pthread_getcpuclockid(::pthread_self(), &clock_);
            ready_ = true;
            std::vector<char> buffer(65536);
            while (!stop_) {
                boost::system::error_code ec;
                const auto n = socket_.receive(asio::buffer(buffer), 0, ec);
                if (ec || stop_) continue;
                auto tree = nlohmann::json::parse(buffer.data(), buffer.data() + n, nullptr, false);
                if (!tree.is_discarded()) ++parsed_;
            }
        }};
        while (!ready_) std::this_thread::yield();
    }
    ~Anchor() {
        stop_ = true;
        boost::system::error_code ec;
        socket_.shutdown(asio::socket_base::shutdown_both, ec);
        socket_.close(ec);
        thread_.join();
    }
    double cpu_seconds() const { return thread_cpu_seconds(clock_); }
    long parsed() const { return parsed_; }

private:
    asio::io_context io_;
    asio::ip::udp::socket socket_;
    clockid_t clock_{};
    std::atomic<bool> ready_{false};
    std::atomic<bool> stop_{false};
    std::atomic<long> parsed_{0};
    std::thread thread_;
};

// Sends every device's reply once a second to the hub and to the anchor, in slices of 10 ms.
class Fleet {
public:
    Fleet(const std::string& ns, int devices) {
        for (int n = 0; n < devices; ++n) replies_.push_back(reply_of(n));
        peer_ = testbed::run_in(ns, [] { return std::make_unique<testbed::UdpPeer>(testbed::kDeviceCard0, 0); });
        thread_ = std::thread{[this] { run(); }};
    }
    ~Fleet() {
        stop_ = true;
        thread_.join();
    }

private:
    void run() {
        constexpr int kSlices = 100;
        auto next = std::chrono::steady_clock::now();
        std::size_t at = 0;
        while (!stop_) {
            const std::size_t per_slice = (replies_.size() + kSlices - 1) / kSlices;
            for (std::size_t i = 0; i < per_slice && !stop_; ++i) {
                const auto& reply = replies_[at];
                peer_->send_to(reply, testbed::kHubCard0, kHubDiscoveryPort);
                peer_->send_to(reply, testbed::kHubCard0, kAnchorPort);
                at = (at + 1) % replies_.size();
            }
            next += 10ms;
            std::this_thread::sleep_until(next);
        }
    }

    std::vector<std::string> replies_;
    std::unique_ptr<testbed::UdpPeer> peer_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Status WebSocket clients in the hub namespace, all on one thread, each reading all the hub sends.
// They leave with a close handshake, as a browser tab does.
class StatusClients {
public:
    StatusClients(const std::string& ns, std::uint16_t port, int count) {
        for (int i = 0; i < count; ++i) {
            auto client = std::make_shared<Client>(testbed::run_in(ns, [&] {
                asio::ip::tcp::socket s{io_};
                s.connect({asio::ip::address_v4::loopback(), port});
                return s;
            }));
            client->ws.handshake("127.0.0.1:" + std::to_string(port), "/api/app/ws");
            clients_.push_back(client);
        }
        for (auto& client : clients_) read(client);
        thread_ = std::thread{[this] { io_.run(); }};
    }
    ~StatusClients() {
        asio::post(io_, [this] {
            for (auto& client : clients_) {
                client->ws.async_close(boost::beast::websocket::close_code::normal, [client](boost::system::error_code ec) {
                    if (ec) client->ws.next_layer().close(ec);
                });
            }
        });
        thread_.join();
    }
    long messages() const { return messages_; }
    long bytes() const { return bytes_; }

private:
    struct Client {
        explicit Client(asio::ip::tcp::socket s) : ws{std::move(s)} {}
        boost::beast::websocket::stream<asio::ip::tcp::socket> ws;
        boost::beast::flat_buffer buffer;
    };
    void read(const std::shared_ptr<Client>& client) {
        client->ws.async_read(client->buffer, [this, client](boost::system::error_code ec, std::size_t n) {
            if (ec) return;  // closed
            bytes_ += static_cast<long>(n);
            ++messages_;
            client->buffer.clear();
            read(client);
        });
    }

    asio::io_context io_;
    std::vector<std::shared_ptr<Client>> clients_;
    std::atomic<long> messages_{0};
    std::atomic<long> bytes_{0};
    std::thread thread_;
};

std::size_t listed_devices(const e2e::Hub& hub) {
    const auto reply = hub.request(boost::beast::http::verb::get, "/api/devices");
    if (reply.status != 200) return 0;
    return nlohmann::json::parse(reply.body, nullptr, false).size();
}

struct Pair {
    double hub_share;
    double anchor_share;
};

void summary(const std::string& label, std::vector<Pair> pairs) {
    if (pairs.empty()) return;
    std::vector<double> hub, anchor, ratio;
    for (const auto& p : pairs) {
        hub.push_back(p.hub_share);
        anchor.push_back(p.anchor_share);
        ratio.push_back(p.anchor_share > 0 ? p.hub_share / p.anchor_share : 0);
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    };
    auto lo = [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); };
    auto hi = [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); };
    std::printf("%-22s hub %5.2f %% of a core (%.2f-%.2f)  anchor %5.2f %% (%.2f-%.2f)  hub/anchor %.1f (%.1f-%.1f)\n",
                label.c_str(), median(hub), lo(hub), hi(hub), median(anchor), lo(anchor), hi(anchor), median(ratio),
                lo(ratio), hi(ratio));
}

}  // namespace

int main(int argc, char** argv) {
    const int devices = argc > 1 ? std::stoi(argv[1]) : 1000;
    const int window_s = argc > 2 ? std::stoi(argv[2]) : 5;
    const int windows = argc > 3 ? std::stoi(argv[3]) : 6;
    const int client_count = argc > 4 ? std::stoi(argv[4]) : 1;
    if (auto why = e2e::Hub::unavailable()) {
        std::cerr << "no network namespace test bed: " << *why << "\n";
        return 2;
    }
    std::printf("load average at start: %s\n", load_average().c_str());
    e2e::Hub hub{e2e::HubOptions{.devices = {}}};
    // For a profiler to attach to (perf record -p): flushed, since stdout is often a file.
    std::printf("hub pid %d\n", static_cast<int>(hub.pid()));
    std::fflush(stdout);
    Anchor anchor{hub.bed().hub()};
    Fleet fleet{hub.bed().device(), devices};
    if (!e2e::wait_until([&] { return listed_devices(hub) == static_cast<std::size_t>(devices); }, 60s)) {
        std::cerr << "the hub did not list the whole fleet: " << listed_devices(hub) << "\n";
        return 1;
    }
    std::this_thread::sleep_for(2s);  // settled: every device known, every reply an update
    std::printf("fleet of %d listed; hub RSS %ld KiB\n", devices, status_kib(hub.pid(), "VmRSS:"));
    std::fflush(stdout);

    auto measure = [&](int count) {
        std::vector<Pair> pairs;
        for (int w = 0; w < count; ++w) {
            const double hub0 = process_cpu_seconds(hub.pid());
            const double anchor0 = anchor.cpu_seconds();
            const auto t0 = std::chrono::steady_clock::now();
            std::this_thread::sleep_for(std::chrono::seconds{window_s});
            const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            pairs.push_back({100 * (process_cpu_seconds(hub.pid()) - hub0) / wall,
                             100 * (anchor.cpu_seconds() - anchor0) / wall});
        }
        return pairs;
    };
    const auto quiet = measure(windows / 2);
    long ws_messages = 0, ws_bytes = 0;
    std::vector<Pair> watched;
    {
        StatusClients clients{hub.bed().hub(), hub.port(), client_count};
        watched = measure(windows - windows / 2);
        ws_messages = clients.messages();
        ws_bytes = clients.bytes();
        std::printf("hub RSS with %d status clients: %ld KiB (peak %ld KiB); clients read %ld messages, %ld KiB "
                    "(%ld KiB a message)\n",
                    client_count, status_kib(hub.pid(), "VmRSS:"), status_kib(hub.pid(), "VmHWM:"), ws_messages,
                    ws_bytes / 1024, ws_messages > 0 ? ws_bytes / 1024 / ws_messages : 0);
    }
    std::this_thread::sleep_for(10s);
    std::printf("hub RSS 10 s after the clients left: %ld KiB\n", status_kib(hub.pid(), "VmRSS:"));
    std::printf("anchor parsed %ld replies; listed at the end: %zu\n", anchor.parsed(), listed_devices(hub));
    summary("no client:", quiet);
    summary(fmt::format("{} status clients:", client_count), watched);
    std::printf("load average at end: %s (figures taken under this load)\n", load_average().c_str());
    return 0;
}
