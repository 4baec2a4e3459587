// Throughput of the device gateway's receive path for 1 MiB image messages, beside a bare
// DEALER-to-ROUTER loop (the anchor; the goal is at least 0.9 of it), in alternating pairs.
//
// One device sends both: a thread of its own with one ZeroMQ context and one DEALER socket per
// side, sending the same bytes a fixed number of times when asked, without copying them (so the
// device is never what limits the hub's side). Both sides are built, connected and warmed up
// once, before any timing; a timed batch runs from the device's first send to the last message
// taken on the hub's side, and only message transfer is in it.
//   - bare: a ROUTER in a context of its own receives the routing id and payload frames.
//   - gateway: the real GatewayService, connected to the device through the registry as in the
//     hub, receives on its loop thread, verifies every frame as a device message, keeps it (in
//     place when aligned, else a copy) and puts it on the storage service's save queue; a saver
//     takes each message off the queue as the storage service does (waiting, not spinning) and
//     drops it, which frees the frame. Saving to files and rows is not part of it.
// The process sets up its allocator as the hub's main does (both sides run under it).
//
// A batch is long enough (KESTRINO_BENCH_BATCH messages, default 1000, 0.15-0.2 s) that a
// single descheduling does not decide it: 50 messages gave pair ratios from 0.23 to 4.35. Pairs
// still scatter by +-30 % on a shared machine (where the threads land changes from batch to
// batch; batches of 8000 scattered as much), so there are many of them (KESTRINO_BENCH_PAIRS,
// default 41) and the median is taken. Pin it to stated cores and run it three times to see that
// the medians agree (within 10 %), e.g.
//   for i in 1 2 3; do taskset -c 2-3 build/release/bench/gateway_bench; done
// On a shared 8-core VM at load 2-3, two sets of three runs on cores 2-3: medians 1.01, 0.96, 1.02
// and 0.99, 0.95, 1.06; on another day at load 2.5-2.8, with the bare loop at ~7 GB/s instead of
// ~5, 0.73, 0.76, 0.74 (and 0.87-0.92 at load 4-5). On four cores (2-5) the sets scattered more (0.96, 0.98, 1.01, then 1.00,
// 0.90, 0.83): where the threads of the two sides land varies more; with 11-15 pairs of 2000 or
// 8000 messages the medians were 0.82-1.18.
// Counters: the ratio gateway/bare throughput of each pair (median, min, max), each side's median
// MiB/s, and each side's minor page faults per message (of the whole process, during its batches);
// a SUMMARY line repeats them with the cores and the load averages.

#include "device_message/message_schema.hpp"
#include "platform/memory.hpp"
#include "service/config/config_service.hpp"
#include "service/device/device_registry.hpp"
#include "service/gateway/gateway_service.hpp"
#include "support/proc_figures.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <spdlog/sinks/null_sink.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace fbs = kestrino::fbs;
namespace device_message = kestrino::device_message;
namespace gateway = kestrino::service::gateway;
namespace device = kestrino::service::device;
namespace config = kestrino::service::config;
namespace storage = kestrino::service::storage;
namespace util = kestrino::util;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kImageBytes = 1 << 20;
int env_count(const char* name, int fallback) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::max(1, std::atoi(value)) : fallback;
}

const int kBatch = env_count("KESTRINO_BENCH_BATCH", 1000);  // messages a timed batch
const int kPairs = env_count("KESTRINO_BENCH_PAIRS", 41);   // timed batches a side, alternating which goes first

std::vector<std::uint8_t> image_message() {
    flatbuffers::FlatBufferBuilder b;
    const std::vector<std::uint8_t> pixels(kImageBytes, 0x5a);
    const auto v1 = fbs::CreateImageDataV1Direct(b, "7a0c6a9e-3f21-4c55-9d4e-2b8f0c1d2e3f", "1100", "S-1", "2200",
                                                 "S-2", "line 4", "0b5d8f7e-1a2b-4c3d-8e9f-a0b1c2d3e4f5", nullptr,
                                                 1024, 1024, 1, fbs::DataFormat::PNG, &pixels);
    const auto data = fbs::CreateProcessingInstanceImageData(b, fbs::ImageDataUnion::ImageDataV1, v1.Union());
    b.Finish(device_message::create_gateway_envelope(b, 2, data.Union()));
    return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
}

std::shared_ptr<spdlog::logger> null_logger(const std::string& name) {
    return std::make_shared<spdlog::logger>(name, std::make_shared<spdlog::sinks::null_sink_mt>());
}

// The device: one context and one thread sending a batch of the same message on the socket asked
// for, so that both sides get the very same peer.
class Device {
public:
    Device() {
        for (auto* socket : {&to_bare_, &to_gateway_}) {
            socket->set(zmq::sockopt::linger, 0);
            socket->set(zmq::sockopt::sndtimeo, 100);  // to see the stop while no peer takes more
        }
        to_bare_.bind("tcp://127.0.0.1:*");
        to_gateway_.bind(fmt::format("tcp://127.0.0.1:{}", gateway::kDeviceEndpointPorts[0]));
        thread_ = std::thread{[this] { serve(); }};
    }
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;
    ~Device() {
        {
            std::lock_guard lock{mutex_};
            stop_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

    std::string bare_endpoint() const { return to_bare_.get(zmq::sockopt::last_endpoint); }

    enum class Side { bare, gateway };
    // Starts sending `count` messages and returns at once.
    void send(Side side, int count) {
        {
            std::lock_guard lock{mutex_};
            side_ = side;
            pending_ = count;
        }
        changed_.notify_all();
    }

private:
    void serve() {
        auto message = image_message();  // never written: zmq only reads a frame it sends
        std::unique_lock lock{mutex_};
        for (;;) {
            changed_.wait(lock, [this] { return stop_ || pending_ > 0; });
            if (stop_) return;
            auto& socket = side_ == Side::bare ? to_bare_ : to_gateway_;
            int left = pending_;
            lock.unlock();
            while (left > 0 && !stopping()) {
                // Sent without a copy (a frame over bytes that outlive it, freed by nobody), so
                // that the device is never what limits the hub's side.
                zmq::message_t frame{message.data(), message.size(), nullptr};
                if (socket.send(frame, zmq::send_flags::none)) --left;
            }
            lock.lock();
            pending_ = 0;
        }
    }

    bool stopping() {
        std::lock_guard lock{mutex_};
        return stop_;
    }

    zmq::context_t context_;
    zmq::socket_t to_bare_{context_, zmq::socket_type::dealer};
    zmq::socket_t to_gateway_{context_, zmq::socket_type::dealer};
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stop_ = false;
    Side side_ = Side::bare;
    int pending_ = 0;
    std::thread thread_;
};

// The anchor: a ROUTER in a context of its own, as the hub's socket is.
class BareLoop {
public:
    explicit BareLoop(const std::string& endpoint) {
        router_.set(zmq::sockopt::linger, 0);
        router_.connect(endpoint);
    }

    void take(int count) {
        for (int i = 0; i < count; ++i) {
            if (!router_.recv(id_) || !router_.recv(payload_)) throw std::runtime_error{"receive failed"};
            benchmark::DoNotOptimize(payload_.data());
        }
    }

private:
    zmq::context_t context_;
    zmq::socket_t router_{context_, zmq::socket_type::router};
    zmq::message_t id_;
    zmq::message_t payload_;
};

// The real gateway service, connected to the device as the hub connects one from its registry,
// with a saver on the other end of its save queue.
class GatewayRig {
public:
    GatewayRig() {
        device::Device cam;
        cam.article_number = "A1";
        cam.serial_number = "7";
        cam.id = "A1_7";
        cam.ip = asio::ip::make_address_v4("127.0.0.1");
        registry_->upsert(cam);
        gateway::GatewayStore store;
        store.add(cam.id);
        service_ = std::make_shared<gateway::GatewayService>(settings_, nullptr, registry_, std::move(queue_.first),
                                                             nullptr, std::move(store), gateway::GatewayOptions{},
                                                             io_.get_executor(), blocking_, null_logger("gateway"));
        run_ = asio::co_spawn(io_, service_->run(stop_), asio::use_future);
    }
    GatewayRig(const GatewayRig&) = delete;
    GatewayRig& operator=(const GatewayRig&) = delete;
    ~GatewayRig() {
        stop_.cancel();
        run_.wait();
    }

    // Waits, as the storage service does, until `count` messages went through the gateway; one the
    // saver was too slow for (reported as lagged) went through it too.
    void take(int count) {
        auto take_all = [this, count]() -> asio::awaitable<void> {
            for (std::int64_t taken = 0; taken < count;) {
                auto got = co_await saved().recv();
                if (const auto* lagged = std::get_if<util::Lagged>(&got)) taken += static_cast<std::int64_t>(lagged->missed);
                if (got.index() == 0) ++taken;
                if (got.index() == 2) throw std::runtime_error{"save queue closed"};
            }
        };
        asio::co_spawn(saver_, take_all, asio::detached);
        saver_.restart();
        saver_.run();
    }

private:
    util::BroadcastReceiver<storage::ImageMessage>& saved() { return queue_.second; }

    std::shared_ptr<config::ConfigService> settings_ = std::make_shared<config::ConfigService>(
        kestrino::core::CliArgs{}, kestrino::core::AppPaths{}, config::app_config_default(), null_logger("settings"),
        [](const std::filesystem::path&, std::string_view) -> util::Result<void> { return {}; });
    std::shared_ptr<device::DeviceRegistry> registry_ = std::make_shared<device::DeviceRegistry>(settings_);
    std::pair<util::BroadcastSender<storage::ImageMessage>, util::BroadcastReceiver<storage::ImageMessage>> queue_ =
        util::make_broadcast<storage::ImageMessage>(storage::kSaveQueueCapacity);
    asio::thread_pool io_{1};
    asio::thread_pool blocking_{1};
    std::shared_ptr<gateway::GatewayService> service_;
    util::CancellationToken stop_;
    std::future<void> run_;
    asio::io_context saver_;
};

struct Batch {
    double seconds = 0;
    long faults = 0;
};

template <class Side>
Batch timed_batch(Device& device, Device::Side which, Side& side) {
    const auto faults = kestrino::test::minor_faults();
    const auto start = Clock::now();
    device.send(which, kBatch);
    side.take(kBatch);
    const std::chrono::duration<double> took = Clock::now() - start;
    return {took.count(), kestrino::test::minor_faults() - faults};
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void BM_GatewayVsBareLoop(benchmark::State& state) {
    kestrino::platform::bound_allocator_arenas();
    kestrino::platform::keep_freed_buffers_for_reuse();
    Device device;
    BareLoop bare{device.bare_endpoint()};
    GatewayRig gateway;
    // Warm-up: the gateway's first connect (at its first endpoint sync) and both sides' buffers.
    for (int i = 0; i < 2; ++i) {
        timed_batch(device, Device::Side::bare, bare);
        timed_batch(device, Device::Side::gateway, gateway);
    }

    std::vector<double> ratios, bare_rates, gateway_rates;
    double bare_seconds = 0;
    double gateway_seconds = 0;
    const auto load_before = kestrino::test::load_average();
    long bare_faults = 0;
    long gateway_faults = 0;
    for (auto _ : state) {
        for (int pair = 0; pair < kPairs; ++pair) {
            Batch b, g;
            if (pair % 2 == 0) {
                b = timed_batch(device, Device::Side::bare, bare);
                g = timed_batch(device, Device::Side::gateway, gateway);
            } else {
                g = timed_batch(device, Device::Side::gateway, gateway);
                b = timed_batch(device, Device::Side::bare, bare);
            }
            ratios.push_back(b.seconds / g.seconds);
            bare_seconds += b.seconds;
            gateway_seconds += g.seconds;
            bare_rates.push_back(kBatch / b.seconds);
            gateway_rates.push_back(kBatch / g.seconds);
            bare_faults += b.faults;
            gateway_faults += g.faults;
        }
    }
    const double messages = static_cast<double>(ratios.size()) * kBatch;
    state.counters["ratio"] = median(ratios);
    state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
    state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
    state.counters["bare_MiB/s"] = median(bare_rates);
    state.counters["gateway_MiB/s"] = median(gateway_rates);
    state.counters["bare_faults/msg"] = static_cast<double>(bare_faults) / messages;
    state.counters["gateway_faults/msg"] = static_cast<double>(gateway_faults) / messages;
    // Beside the median of the pairs, the ratio of all batches' times together.
    fmt::print("SUMMARY gateway/bare throughput: median {:.2f} ({:.2f}-{:.2f}), goal >= 0.90: {}; all batches together "
               "{:.2f}; {} pairs of {} x 1 MiB; MiB/s gateway {:.0f}, bare {:.0f}; cores {}; load {} -> {}\n",
               median(ratios), state.counters["ratio_min"].value, state.counters["ratio_max"].value,
               median(ratios) >= 0.9 ? "met" : "NOT met", bare_seconds / gateway_seconds, ratios.size(), kBatch,
               median(gateway_rates),
               median(bare_rates), kestrino::test::allowed_cores(), load_before, kestrino::test::load_average());
    std::fflush(stdout);
}
// One run of all pairs: the set-up is not repeated, and the counters are the figures.
BENCHMARK(BM_GatewayVsBareLoop)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
