// The discovery event path for a fleet that answers every scan: the adapter layer writes each
// reply as an event text, and the service reads it strictly and applies it to the registry. At
// 1,000 devices replying once a second, the share of one core is 1,000 times the time per reply
// (counter core_share_1000_devices; the goal is below 0.02). Each figure stands beside its anchor,
// a plain tree parse of the same texts.

#include "service/config/app_config.hpp"
#include "service/config/config_service.hpp"
#include "service/device/device_registry.hpp"
#include "service/discovery/bridge/event_json.hpp"
#include "service/discovery/discovery_service.hpp"

#include <benchmark/benchmark.h>

#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/logger.h>
#include <spdlog/sinks/null_sink.h>

#include <memory>
#include <string>
#include <vector>

namespace {

namespace discovery = kestrino::service::discovery;
namespace device = kestrino::service::device;
namespace config = kestrino::service::config;

constexpr int kFleet = 1000;

std::unique_ptr<ds::discovery_response> reply_of(int n) {
    auto r = std::make_unique<ds::discovery_response>();
    r->set_request_id("7d444840-9dc0-11d1-b245-5ffdce74fad2");
    r->set_article_number("1110001");
    r->set_serial_number(fmt::format("2401{:04}", n));
    r->set_user_defined_name(fmt::format("Line {} inspection", n));
    r->set_mac(fmt::format("02:00:00:00:{:02X}:{:02X}", n / 256, n % 256));
    r->set_hardware_version("B");
    r->set_device_firmware("1.4.2");
    r->set_device_type("Camera");
    r->set_manufacturer("Example Works");
    r->set_manufacture_date("2023-05-04");
    r->set_ip(fmt::format("198.51.{}.{}", 100 + n / 250, 1 + n % 250));
    r->set_mask("255.255.0.0");
    r->set_gateway("198.51.100.254");
    r->set_network_method(sdk::system::network_method_type::DHCP);
    r->set_state(DeviceAdministrationFbbApi::DeviceState_ACTIVE);
    r->set_capability(0x400B);
    r->set_ai_gateway_status({.active = true, .connected_to = "198.51.100.1"});
    r->append_info_message("Ready");
    return r;
}

std::vector<ds::event_with_metadata> fleet_events() {
    std::vector<ds::event_with_metadata> events;
    for (int n = 0; n < kFleet; ++n) events.push_back({reply_of(n), "198.51.100.2", "198.51.100.1"});
    return events;
}

std::vector<std::string> fleet_texts() {
    std::vector<std::string> texts;
    for (const auto& event : fleet_events()) texts.push_back(*discovery::bridge::event_to_json(event));
    return texts;
}

void set_share_counter(benchmark::State& state) {
    // seconds per reply times 1,000 replies a second
    state.counters["core_share_1000_devices"] =
        benchmark::Counter(static_cast<double>(state.iterations()) / kFleet,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Writing one event text in the adapter layer.
void BM_WriteEventText(benchmark::State& state) {
    const auto events = fleet_events();
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(discovery::bridge::event_to_json(events[i]));
        i = (i + 1) % events.size();
    }
    set_share_counter(state);
}
BENCHMARK(BM_WriteEventText);

// Reading and applying one reply of a known device: strict parse, registry lookup and update.
void BM_ReadAndApplyReply(benchmark::State& state) {
    boost::asio::thread_pool blocking{1};
    auto quiet = std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>());
    auto settings = std::make_shared<config::ConfigService>(
        kestrino::core::CliArgs{}, kestrino::core::AppPaths{}, config::app_config_default(), quiet,
        [](const std::filesystem::path&, std::string_view) -> kestrino::util::Result<void> { return {}; });
    auto registry = std::make_shared<device::DeviceRegistry>(settings);
    auto service = std::make_shared<discovery::DiscoveryService>(
        registry, std::make_shared<discovery::FixedHostAdapters>(), blocking, quiet);
    const auto texts = fleet_texts();
    for (const auto& text : texts) service->dispatch_event(text);  // the fleet is known
    std::size_t i = 0;
    for (auto _ : state) {
        service->dispatch_event(texts[i]);
        i = (i + 1) % texts.size();
    }
    set_share_counter(state);
}
BENCHMARK(BM_ReadAndApplyReply);

// Anchor: a plain tree parse of the same texts, no checks, no registry.
void BM_AnchorPlainParse(benchmark::State& state) {
    const auto texts = fleet_texts();
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(nlohmann::json::parse(texts[i]));
        i = (i + 1) % texts.size();
    }
    set_share_counter(state);
}
BENCHMARK(BM_AnchorPlainParse);

}  // namespace
