// The image list's pages at 1,000,000 rows: one page together with the count of all rows, first,
// middle and near the end, beside the plain LIMIT offset statement that walks every row before
// the deepest page. Every page must stay within 15 ms.
//
// The rows are written once per run in one transaction (a few seconds), once with ids in one run
// and once with gaps (deleted rows), which rules out finding the page by arithmetic. The last
// benchmark counts the rows anew, as the first opening of a database from before the counts does.
//
// A run on a loaded machine (load average 37 on 8 cores), medians of 9 repetitions: every page
// 0.6-1.3 ms wall, 0.14-0.28 ms CPU, wherever it lies and with or without gaps, beside 1341 ms
// wall, 284 ms CPU for the plain statement (1000-2000 times as long); counting anew 60 ms CPU.

#include "service/db/database.hpp"
#include "service/db/image_queries.hpp"
#include "service/db/page_counts.hpp"
#include "support/temp_dir.hpp"

#include <benchmark/benchmark.h>
#include <spdlog/logger.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace {

namespace db = kestrino::service::db;
namespace fs = std::filesystem;

constexpr std::int64_t kRows = 1'000'000;
constexpr std::int64_t kPage = 50;

// The run's folder, removed when the program ends.
const fs::path& bench_dir() {
    static const kestrino::test::TempDir dir;
    return dir.path();
}

// Every `gap_every`-th id is left out (0: none).
std::shared_ptr<db::Database> make_database(const std::string& name, std::int64_t gap_every) {
    const auto path = bench_dir() / name;
    fs::remove(path);
    spdlog::logger quiet{"bench"};
    auto database = std::make_shared<db::Database>(nullptr, db::db_migrate(path, quiet).value());
    database->with_connection([&](db::Connection& conn) {
        conn.exec("BEGIN");
        auto stmt = conn.prepare(
            "INSERT INTO image_data (id, uuid, camera_article_number, camera_serial_number, uploader_article_number, "
            "uploader_serial_number, uploader_user_defined_name, target_dataset_id, tags, width, height, channels, "
            "data_format, metadata) VALUES (:id, randomblob(16), 'QRTX550', '60097', 'QRTX550', :serial, "
            "'Line 3 camera', randomblob(16), '[\"good\",\"front\"]', 1920, 1080, 3, 0, "
            "'[{\"key\":\"lot\",\"value\":\"4711\"}]')");
        db::Stmt insert{conn.get(), stmt.get()};
        std::int64_t id = 0;
        for (std::int64_t n = 0; n < kRows; ++n) {
            id += (gap_every != 0 && (id + 1) % gap_every == 0) ? 2 : 1;
            insert.bind(":id", id).bind(":serial", std::to_string(60000 + n % 16));
            insert.run();
            sqlite3_reset(stmt.get());
        }
        conn.exec("COMMIT");
    });
    return database;
}

db::Database& dense() {
    static auto database = make_database("dense.sqlite3", 0);
    return *database;
}
db::Database& gapped() {
    static auto database = make_database("gapped.sqlite3", 10);
    return *database;
}

constexpr std::int64_t kDeepOffset = kRows - kPage - 10;

void page_at(benchmark::State& state, db::Database& database, std::int64_t offset) {
    for (auto _ : state) {
        auto page = db::image_data_select_page(database, static_cast<std::uint64_t>(offset), kPage).value();
        if (page.rows.size() != kPage || page.total != kRows) state.SkipWithError("wrong page");
        benchmark::DoNotOptimize(page);
    }
}

// The anchor: the plain statement and count, as SQLite runs them by default.
void plain_offset(benchmark::State& state, db::Database& database) {
    for (auto _ : state) {
        database.with_connection([&](db::Connection& conn) {
            conn.exec("BEGIN DEFERRED");
            auto rows = conn.cached("SELECT * FROM image_data ORDER BY id LIMIT :offset, :limit;");
            rows->bind(":offset", kDeepOffset).bind(":limit", kPage);
            std::vector<db::ImageData> page;
            while (rows->step()) page.push_back(db::image_data_from_row(rows->get()).value());
            auto count = conn.cached("SELECT COUNT(*) FROM image_data NOT INDEXED");
            count->step();
            benchmark::DoNotOptimize(sqlite3_column_int64(count->get(), 0));
            conn.exec("COMMIT");
            if (page.size() != kPage) state.SkipWithError("wrong page");
        });
    }
}

// Counting a million rows anew, as the first opening of a database from before the counts does.
void BM_CountingAtFirstOpening(benchmark::State& state) {
    gapped().with_connection([&](db::Connection& conn) {
        for (auto _ : state) {
            state.PauseTiming();
            conn.exec("DROP TRIGGER image_page_count_on_insert; DROP TRIGGER image_page_count_on_delete; "
                      "DROP TRIGGER image_page_count_on_update; DROP TABLE image_page_count;");
            state.ResumeTiming();
            db::page_counts_ensure(conn);
        }
    });
}

void BM_FirstPage(benchmark::State& state) { page_at(state, dense(), 0); }
void BM_MiddlePage(benchmark::State& state) { page_at(state, dense(), kRows / 2); }
void BM_DeepPage(benchmark::State& state) { page_at(state, dense(), kDeepOffset); }
void BM_DeepPageWithGaps(benchmark::State& state) { page_at(state, gapped(), kDeepOffset); }
void BM_FirstPageWithGaps(benchmark::State& state) { page_at(state, gapped(), 0); }
// The middle is the farthest from either end of the id index.
void BM_MiddlePageWithGaps(benchmark::State& state) { page_at(state, gapped(), kRows / 2); }
void BM_QuarterPageWithGaps(benchmark::State& state) { page_at(state, gapped(), kRows / 4); }
void BM_PlainOffsetAnchor(benchmark::State& state) { plain_offset(state, dense()); }

BENCHMARK(BM_PlainOffsetAnchor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstPage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MiddlePage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeepPage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeepPageWithGaps)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstPageWithGaps)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuarterPageWithGaps)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MiddlePageWithGaps)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CountingAtFirstOpening)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
