// Image ingest: 1 MB PNG messages through the save queue until each is a file and a row, beside a
// bare writer that writes each file with fsync into the same folder; and a feed at 200 images a
// second into the 64-slot queue, which must lose nothing ("dropped" counter).

#include "core/app_paths.hpp"
#include "core/cli_args.hpp"
#include "service/config/config_service.hpp"
#include "service/db/database.hpp"
#include "service/db/image_queries.hpp"
#include "service/storage/image_message.hpp"
#include "service/storage/storage_service.hpp"
#include "service/storage/image_message_builder.hpp"  // the tests' message builder
#include "support/app_paths_under.hpp"
#include "support/temp_dir.hpp"
#include "util/task.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fcntl.h>
#include <spdlog/logger.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace storage = kestrino::service::storage;
namespace db = kestrino::service::db;
using namespace std::chrono_literals;

constexpr std::size_t kImageSize = 1024 * 1024;
constexpr int kBurst = 64;  // what the queue holds

std::vector<std::uint8_t> png_like_bytes(std::uint64_t seed) {
    std::vector<std::uint8_t> bytes(kImageSize);
    std::mt19937_64 random{seed};
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    const std::uint8_t signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::copy(std::begin(signature), std::end(signature), bytes.begin());
    return bytes;
}

std::string uuid_text(std::uint64_t n) {
    char text[37];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012llx", static_cast<unsigned long long>(n));
    return text;
}

// A running storage service over a fresh data folder, with its own io thread and blocking pool.
class Hub {
public:
    explicit Hub(std::uint64_t concurrency) {
        auto paths = kestrino::test::app_paths_under(dir_.path());
        (void)kestrino::core::app_paths_create_dirs(paths);
        config_ = kestrino::service::config::config_service_new({.storage_concurrency = concurrency}, paths, quiet_);
        db_ = db::db_new(config_, *quiet_).value();
        // The volume may be nearly full on a build machine: the bench measures saving, not the limit.
        service_ = storage::storage_service_new(config_, db_, pool_, quiet_, storage::StorageServiceStatus{}).value();
        task_.emplace(kestrino::util::spawn(io_.get_executor(), service_->run(stop_)));
        io_thread_ = std::thread{[this] { io_.run(); }};
        // The saving task subscribes once it runs.
        const auto probe = storage::test::image_message({.uuid = uuid_text(0), .data = {1}});
        while (!service_->storage_queue_image(probe)) std::this_thread::sleep_for(1ms);
        wait_rows(1);
    }
    ~Hub() {
        stop_.cancel();
        while (!task_->is_finished()) std::this_thread::sleep_for(1ms);
        work_.reset();
        io_thread_.join();
    }

    storage::StorageService& service() { return *service_; }
    const fs::path& images() const { return config_->paths.images_dir; }
    std::uint64_t rows() { return db::image_data_select_page(*db_, 0, 0).value().total; }
    void wait_rows(std::uint64_t n) {
        while (rows() < n) std::this_thread::sleep_for(200us);
    }

private:
    kestrino::test::TempDir dir_;
    std::shared_ptr<spdlog::logger> quiet_ = std::make_shared<spdlog::logger>("bench");
    std::shared_ptr<kestrino::service::config::ConfigService> config_;
    std::shared_ptr<db::Database> db_;
    std::shared_ptr<storage::StorageService> service_;
    asio::thread_pool pool_{std::max(2u, std::thread::hardware_concurrency())};
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
    kestrino::util::CancellationToken stop_;
    std::optional<kestrino::util::JoinHandle<void>> task_;
    std::thread io_thread_;
};

std::vector<std::vector<std::uint8_t>> messages(int count, std::uint64_t first) {
    std::vector<std::vector<std::uint8_t>> out;
    const auto data = png_like_bytes(first);
    for (int i = 0; i < count; ++i)
        out.push_back(storage::test::image_message({.uuid = uuid_text(first + static_cast<std::uint64_t>(i)), .data = data}));
    return out;
}

// Bursts of 64 messages (what the queue holds) until each is a file and a row. Argument: the
// configured concurrency (0: one save per logical processor).
void BM_IngestThroughQueue(benchmark::State& state) {
    Hub hub{static_cast<std::uint64_t>(state.range(0))};
    std::uint64_t next = 1, saved = 1;
    for (auto _ : state) {
        state.PauseTiming();
        const auto burst = messages(kBurst, next);
        next += kBurst;
        state.ResumeTiming();
        for (const auto& message : burst) hub.service().storage_queue_image(message);
        saved += kBurst;
        hub.wait_rows(saved);
    }
    state.SetItemsProcessed(state.iterations() * kBurst);
    state.SetBytesProcessed(state.iterations() * kBurst * static_cast<std::int64_t>(kImageSize));
}
BENCHMARK(BM_IngestThroughQueue)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// The anchor: one writer, each file created, written, fsynced and closed in the same folder.
void BM_BareFsyncWriterAnchor(benchmark::State& state) {
    Hub hub{1};
    const auto data = png_like_bytes(1);
    std::uint64_t n = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBurst; ++i) {
            const auto path = hub.images() / ("bare-" + std::to_string(n++) + ".png");
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0 || ::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size()) ||
                ::fsync(fd) != 0) {
                state.SkipWithError("write failed");
            }
            ::close(fd);
        }
    }
    state.SetItemsProcessed(state.iterations() * kBurst);
    state.SetBytesProcessed(state.iterations() * kBurst * static_cast<std::int64_t>(kImageSize));
}
BENCHMARK(BM_BareFsyncWriterAnchor)->Unit(benchmark::kMillisecond)->UseRealTime();

// A steady feed of 200 images a second (one every 5 ms) for two seconds; every one must arrive.
void BM_Feed200PerSecond(benchmark::State& state) {
    Hub hub{static_cast<std::uint64_t>(state.range(0))};
    constexpr int kFeed = 400;
    std::uint64_t next = 1, expected = 1;
    std::int64_t dropped = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const auto feed = messages(kFeed, next);
        next += kFeed;
        state.ResumeTiming();
        auto due = std::chrono::steady_clock::now();
        for (const auto& message : feed) {
            std::this_thread::sleep_until(due);
            due += 5ms;
            hub.service().storage_queue_image(message);
        }
        expected += kFeed;
        // Lost messages never arrive: wait until the savers are idle and count what is there.
        auto seen = hub.rows();
        for (auto quiet_since = std::chrono::steady_clock::now(); seen < expected;) {
            std::this_thread::sleep_for(20ms);
            const auto now_seen = hub.rows();
            if (now_seen != seen) {
                seen = now_seen;
                quiet_since = std::chrono::steady_clock::now();
            } else if (std::chrono::steady_clock::now() - quiet_since > 2s) {
                break;
            }
        }
        dropped += static_cast<std::int64_t>(expected - seen);
        expected = seen;
    }
    state.counters["dropped"] = static_cast<double>(dropped);
    state.SetItemsProcessed(state.iterations() * kFeed);
}
BENCHMARK(BM_Feed200PerSecond)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
