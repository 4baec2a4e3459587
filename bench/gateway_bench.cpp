// Throughput of the device gateway for 1 MB image messages: received by its ROUTER socket,
// verified in place and queued for saving, beside a bare DEALER-to-ROUTER loop over the same
// loopback TCP measured in the same run (the anchor; the goal is at least 0.9 of it).

#include "device_message/message_schema.hpp"
#include "service/config/config_service.hpp"
#include "service/device/device_registry.hpp"
#include "service/gateway/gateway_service.hpp"

#include <benchmark/benchmark.h>
#include <spdlog/sinks/null_sink.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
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

constexpr std::size_t kImageBytes = 1 << 20;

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

// A device sending the same message over and over from a thread of its own until stopped.
class Sender {
public:
    Sender(zmq::context_t& context, const std::string& endpoint) : socket_{context, zmq::socket_type::dealer} {
        socket_.set(zmq::sockopt::linger, 0);
        socket_.set(zmq::sockopt::sndtimeo, 100);
        socket_.bind(endpoint);
        thread_ = std::thread{[this] {
            const auto message = image_message();
            while (!stop_) socket_.send(zmq::const_buffer{message.data(), message.size()}, zmq::send_flags::none);
        }};
    }
    ~Sender() {
        stop_ = true;
        thread_.join();
    }
    std::string endpoint() const { return socket_.get(zmq::sockopt::last_endpoint); }

private:
    zmq::socket_t socket_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

void BM_BareDealerToRouter(benchmark::State& state) {
    // Two contexts, as between a device and the hub: each side has its own I/O thread.
    zmq::context_t device_context;
    zmq::context_t hub_context;
    Sender sender{device_context, "tcp://127.0.0.1:*"};
    zmq::socket_t router{hub_context, zmq::socket_type::router};
    router.set(zmq::sockopt::linger, 0);
    router.connect(sender.endpoint());
    zmq::message_t id;
    zmq::message_t payload;
    for (auto _ : state) {
        if (!router.recv(id) || !router.recv(payload)) throw std::runtime_error{"receive failed"};
        benchmark::DoNotOptimize(payload.data());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kImageBytes));
}
BENCHMARK(BM_BareDealerToRouter)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_GatewayReceiveVerifyQueue(benchmark::State& state) {
    auto settings = std::make_shared<config::ConfigService>(
        kestrino::app::CliArgs{}, kestrino::app::AppPaths{}, config::app_config_default(),
        std::make_shared<spdlog::logger>("settings", std::make_shared<spdlog::sinks::null_sink_mt>()),
        [](const std::filesystem::path&, std::string_view) -> util::Result<void> { return {}; });
    auto registry = std::make_shared<device::DeviceRegistry>(settings);
    device::Device cam;
    cam.article_number = "A1";
    cam.serial_number = "7";
    cam.id = "A1_7";
    cam.ip = asio::ip::make_address_v4("127.0.0.1");
    registry->upsert(cam);
    auto [save_queue, saved] = util::make_broadcast<storage::ImageMessage>(storage::kSaveQueueCapacity);
    gateway::GatewayStore store;
    store.add(cam.id);
    asio::thread_pool io{1};
    asio::thread_pool blocking{1};
    auto service = std::make_shared<gateway::GatewayService>(
        settings, nullptr, registry, save_queue, nullptr, std::move(store), gateway::GatewayOptions{},
        io.get_executor(), blocking,
        std::make_shared<spdlog::logger>("gateway", std::make_shared<spdlog::sinks::null_sink_mt>()));

    zmq::context_t context;
    Sender sender{context, "tcp://127.0.0.1:5558"};
    util::CancellationToken stop;
    auto run = asio::co_spawn(io, service->run(stop), asio::use_future);

    // The saver's side waits as the storage service does, without spinning on the queue's lock.
    std::int64_t received = 0;
    asio::io_context saver;
    auto take_all = [&, &saved = saved]() -> asio::awaitable<void> {
        for (auto _ : state) {
            for (;;) {
                auto got = co_await saved.recv();
                // A message the saver was too slow for still went through the gateway.
                if (const auto* lagged = std::get_if<util::Lagged>(&got)) received += static_cast<std::int64_t>(lagged->missed);
                if (got.index() == 0) break;
            }
            ++received;
        }
    };
    asio::co_spawn(saver, take_all, asio::detached);
    saver.run();
    state.SetItemsProcessed(received);
    state.SetBytesProcessed(received * static_cast<std::int64_t>(kImageBytes));
    stop.cancel();
    run.wait();
}
BENCHMARK(BM_GatewayReceiveVerifyQueue)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
