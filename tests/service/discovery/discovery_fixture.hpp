#pragma once

// What the discovery tests share: a registry over a real settings service whose writes go
// nowhere, a log that collects its lines from any thread, and a discovery reply to hand around.

#include "core/app_paths.hpp"
#include "core/cli_args.hpp"
#include "service/config/app_config.hpp"
#include "service/config/config_service.hpp"
#include "service/device/device_registry.hpp"
#include "service/discovery/discovery_service.hpp"
#include "support/eventually.hpp"

#include <boost/asio/thread_pool.hpp>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/null_sink.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kestrino::service::discovery::test {

// Collects "<level> <message>" lines; safe to read while other threads log.
class LineSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<std::string> lines() {
        std::lock_guard lock{mutex_};
        return lines_;
    }
    std::size_t count(std::string_view prefix) {
        const auto all = lines();
        return static_cast<std::size_t>(
            std::count_if(all.begin(), all.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        lines_.push_back(std::string{spdlog::level::to_string_view(msg.level).data()} + " " +
                         std::string{msg.payload.data(), msg.payload.size()});
    }
    void flush_() override {}

private:
    std::vector<std::string> lines_;
};

inline std::shared_ptr<config::ConfigService> quiet_settings() {
    return std::make_shared<config::ConfigService>(
        core::CliArgs{}, core::AppPaths{}, config::app_config_default(),
        std::make_shared<spdlog::logger>("settings", std::make_shared<spdlog::sinks::null_sink_mt>()),
        [](const std::filesystem::path&, std::string_view) -> util::Result<void> { return {}; });
}

// A reply of device "1110001_24010042" with every field set.
inline DiscoveryResponse sample_reply(std::string name = "Line 3", std::uint32_t capabilities = 0xB) {
    DiscoveryResponse r;
    r.action = "REPLY";
    r.id = "7d444840-9dc0-11d1-b245-5ffdce74fad2";
    r.ip_of_associated_nic = boost::asio::ip::make_address_v4("198.51.100.1");
    auto& d = r.results.device_details;
    d.article_number = "1110001";
    d.serial_number = "24010042";
    d.user_defined_name = std::move(name);
    d.hardware_version = "B";
    d.firmware_version = "1.4.2";
    d.manufacture_date = "2023-05-04";
    d.manufacturer = "Example Works";
    d.device_type = "Camera";
    d.device_url = "198.51.100.2";
    d.mac = "02:00:00:00:00:02";
    d.authentication = true;
    d.capabilities = capabilities;
    d.network = Network{.gateway = boost::asio::ip::make_address_v4("198.51.100.254"), .ip = boost::asio::ip::make_address_v4("198.51.100.2"),
                        .mask = boost::asio::ip::make_address_v4("255.255.255.0"), .method = NetworkMethod::PersistentIp};
    d.device_status = DeviceStatus{.info = {"Ready"}, .state = "ACTIVE", .value = 0};
    return r;
}

inline constexpr std::string_view kSampleId = "1110001_24010042";

// The texts of the notifications, in order.
inline std::vector<std::string> messages(const std::vector<AppNotification>& notifications) {
    std::vector<std::string> texts;
    for (const auto& n : notifications) texts.push_back(n.message);
    return texts;
}

// The event text of a configure or localize reply of the sample device; `results` is its JSON.
inline std::string device_reply_text(const std::string& id, const std::string& results) {
    return R"({"action": "REPLY", "articleNumber": "1110001", "serialNumber": "24010042", "id": ")" + id +
           R"(", "results": )" + results + R"(, "ipOfAssociatedNic": "198.51.100.1"})";
}

// A clock that moves only when told; shared by the test and the service.
class ManualClock {
public:
    util::LocalDateTime now() const {
        std::lock_guard lock{mutex_};
        return util::LocalDateTime::local(base_ + offset_);
    }
    void advance(std::chrono::milliseconds by) {
        std::lock_guard lock{mutex_};
        offset_ += by;
    }

private:
    mutable std::mutex mutex_;
    util::LocalDateTime::TimePoint base_ = util::LocalDateTime::now().instant();
    std::chrono::milliseconds offset_{0};
};

using kestrino::test::eventually;

}  // namespace kestrino::service::discovery::test
