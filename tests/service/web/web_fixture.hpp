#pragma once

#include "core/cli_args.hpp"
#include "service/config/config_service.hpp"
#include "service/device/device_registry.hpp"
#include "service/status/status_service.hpp"
#include "service/backup/backup_service.hpp"
#include "service/db/database.hpp"
#include "service/tesselo/tesselo_service.hpp"
#include "service/web/web_service.hpp"
#include "support/eventually.hpp"
#include "support/service_set.hpp"
#include "support/temp_dir.hpp"
#include "util/task.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kestrino::service::web::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace std::chrono_literals;

// Generous: only a hang should ever reach it.
inline constexpr auto kDeadline = 20s;

// Log lines collected under a lock, readable while the service runs.
class LineSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<std::string> lines() {
        std::lock_guard lock{mutex_};
        return lines_;
    }
    bool has(const std::string& text) {
        for (const auto& line : lines()) {
            if (line.find(text) != std::string::npos) return true;
        }
        return false;
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        const auto level = spdlog::level::to_string_view(msg.level);
        lines_.push_back(std::string{level.data(), level.size()} + " " +
                         std::string{msg.payload.data(), msg.payload.size()});
    }
    void flush_() override {}

private:
    std::vector<std::string> lines_;
};

// Polls `done` until it holds or the deadline passes.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = kDeadline) {
    return kestrino::test::eventually(done, limit, 5ms);
}

struct RawReply {
    http::response<http::string_body> response;
    bool ok = false;  // a whole reply was read
};

// One request over a fresh connection, written as raw text so that every header is the test's own.
// Gives up after `guard` (a hung hub, not a timing check): `ok` is then false.
inline RawReply exchange_raw(std::uint16_t port, const std::string& raw, bool head = false,
                             std::chrono::milliseconds guard = kDeadline) {
    asio::io_context io;
    asio::ip::tcp::socket socket{io};
    socket.connect({asio::ip::address_v4::loopback(), port});
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    parser.skip(head);
    // The reply may come before the whole body is taken: the write's outcome does not matter.
    asio::async_write(socket, asio::buffer(raw), [](boost::system::error_code, std::size_t) {});
    beast::error_code ec = asio::error::timed_out;
    http::async_read(socket, buffer, parser, [&](beast::error_code read_ec, std::size_t) {
        ec = read_ec;
        io.stop();
    });
    io.run_for(guard);
    RawReply reply;
    reply.ok = !ec;
    reply.response = parser.release();
    return reply;
}

// "METHOD target HTTP/1.1" with Host for the port, the extra header lines and the body.
inline std::string request_text(const std::string& method, const std::string& target, std::uint16_t port,
                                const std::vector<std::string>& headers = {}, const std::string& body = {},
                                bool with_host = true) {
    std::string out = method + " " + target + " HTTP/1.1\r\n";
    if (with_host) out += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    for (const auto& h : headers) out += h + "\r\n";
    if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH")
        out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    out += "Connection: close\r\n\r\n" + body;
    return out;
}

// The hub's web service as app_new builds it, over the real services, run on two io threads with a
// blocking pool, on a port the system picks. Of the other services' tasks only the waits for the
// work that routes start for them run (a backup, a cloud logout or model file save): the backup's
// task, and the end of the cloud service's task without its polling of the cloud stand-in.
class WebFixture : public testing::Test {
protected:
    void SetUp() override { SetUpWith({}); }

    void SetUpWith(std::optional<std::uint16_t> port, WebServiceOptions options = {}) {
        core::CliArgs args;
        args.port = port.value_or(0);
        if (args_hook_) args_hook_(args);
        log_ = std::make_shared<spdlog::logger>("kestrino::service::web", sink_);
        log_->set_level(spdlog::level::trace);
        if (!options.open_browser) options.open_browser = [this] { ++browser_opened_; };
        options.browser_delay = 10ms;
        if (options.ws_timings.initial_delay == std::chrono::milliseconds{500}) options.ws_timings.initial_delay = 50ms;
        services_.emplace(kestrino::test::make_service_set(
            pool_, {.root = dir_.path(),
                    .cli_args = std::move(args),
                    .log = log_,
                    .db_log = std::make_shared<spdlog::logger>("db"),  // its migration line is not ours
                    .executor = io_.get_executor(),
                    .web = std::move(options)}));
        const auto& app = services_->app;
        config_ = app.config;
        registry_ = app.device;
        db_ = app.db;
        backup_ = app.backup;
        status_ = app.status;
        service_ = app.web;
        work_.emplace(io_.get_executor());
        task_ = util::spawn(io_.get_executor(), service_->run(stop_));
        owners_ = util::spawn(io_.get_executor(), wait_for_route_work(app.backup, app.tesselo, stop_));
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
        ASSERT_TRUE(eventually([this] { return sink_->has("Open API docs at"); }));
        port_ = config_->config_snapshot().last_used_port;
    }

    void TearDown() override {
        stop_.cancel();
        stop_and_wait();
        // An awaited pool job ends by handing its result to io_, which goes first: the pool ends
        // before it.
        pool_.join();
    }

    static asio::awaitable<void> wait_for_route_work(std::shared_ptr<backup::BackupService> backup,
                                                     std::shared_ptr<tesselo::TesseloService> cloud,
                                                     util::CancellationToken stop) {
        co_await backup->run(stop);
        co_await cloud->background_ended();
    }

    // Cancels the token and waits until run() and the waits for the routes' work have returned, at
    // most `limit`.
    bool stop_and_wait(std::chrono::milliseconds limit = kDeadline) {
        stop_.cancel();
        const bool ended = eventually(
            [this] { return task_ && task_->is_finished() && owners_ && owners_->is_finished(); }, limit);
        work_.reset();
        if (ended) {
            io_.stop();
            for (auto& t : threads_) t.join();
            threads_.clear();
        }
        return ended;
    }

    RawReply send(const std::string& method, const std::string& target, const std::vector<std::string>& headers = {},
                  const std::string& body = {}) {
        return exchange_raw(port_, request_text(method, target, port_, headers, body), method == "HEAD");
    }

    kestrino::test::TempDir dir_;
    std::function<void(core::CliArgs&)> args_hook_;  // set before SetUp to change the command line
    std::optional<kestrino::test::ServiceSet> services_;
    std::shared_ptr<db::Database> db_;
    std::shared_ptr<backup::BackupService> backup_;
    std::shared_ptr<LineSink> sink_ = std::make_shared<LineSink>();
    std::shared_ptr<spdlog::logger> log_;
    std::shared_ptr<config::ConfigService> config_;
    std::shared_ptr<device::DeviceRegistry> registry_;
    std::shared_ptr<status::StatusService> status_;
    asio::thread_pool pool_{2};
    asio::io_context io_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    util::CancellationToken stop_;
    std::shared_ptr<WebService> service_;
    std::optional<util::JoinHandle<void>> task_;
    std::optional<util::JoinHandle<void>> owners_;
    std::atomic<int> browser_opened_{0};
    std::vector<std::thread> threads_;
    std::uint16_t port_ = 0;
};

}  // namespace kestrino::service::web::test
