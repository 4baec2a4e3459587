// A page holding one stored image whose metadata has many entries (as a device once could send
// them), read through the image list's query, beside the anchor: nlohmann's plain tree parse of
// the same metadata text, which is linear. The argument is the number of entries; the time per
// entry must stay flat from 50,000 to 200,000 entries, as the anchor's does.

#include "service/db/database.hpp"
#include "service/db/image_queries.hpp"
#include "support/temp_dir.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <spdlog/logger.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

namespace {

namespace db = kestrino::service::db;
namespace fs = std::filesystem;

// The run's folder, removed when the program ends.
const fs::path& bench_dir() {
    static const kestrino::test::TempDir dir;
    return dir.path();
}

std::string metadata_text(std::int64_t entries) {
    std::vector<db::ImageDataMetadata> metadata;
    for (std::int64_t i = 0; i < entries; ++i) metadata.push_back({"key-" + std::to_string(i), "value"});
    return db::metadata_to_text(metadata);
}

// One database a size, holding the one row.
db::Database& database_with(std::int64_t entries) {
    static std::map<std::int64_t, std::shared_ptr<db::Database>> made;
    auto& database = made[entries];
    if (!database) {
        spdlog::logger quiet{"bench"};
        const auto path = bench_dir() / ("metadata-" + std::to_string(entries) + ".sqlite3");
        database = std::make_shared<db::Database>(nullptr, db::db_migrate(path, quiet).value());
        database->with_connection([&](db::Connection& conn) {
            auto stmt = conn.prepare(
                "INSERT INTO image_data (uuid, camera_article_number, camera_serial_number, uploader_article_number, "
                "uploader_serial_number, uploader_user_defined_name, target_dataset_id, tags, width, height, channels, "
                "data_format, metadata) VALUES (randomblob(16), 'QRTX550', '60097', 'QRTX550', '60097', 'Line 3', "
                "randomblob(16), '[]', 1920, 1080, 3, 0, :metadata)");
            db::Stmt{conn.get(), stmt.get()}.bind(":metadata", metadata_text(entries)).run();
        });
    }
    return *database;
}

void BM_PageWithOneLargeMetadataRow(benchmark::State& state) {
    auto& database = database_with(state.range(0));
    for (auto _ : state) {
        auto page = db::image_data_select_page(database, 0, 1).value();
        if (page.rows.size() != 1 || page.rows[0].metadata.size() != static_cast<std::size_t>(state.range(0)))
            state.SkipWithError("wrong page");
        benchmark::DoNotOptimize(page);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The anchor: the same text through the library's tree parser without a callback.
void BM_PlainTreeParseAnchor(benchmark::State& state) {
    const auto text = metadata_text(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_PlainTreeParseAnchor)->Arg(50'000)->Arg(100'000)->Arg(200'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PageWithOneLargeMetadataRow)->Arg(50'000)->Arg(100'000)->Arg(200'000)->Unit(benchmark::kMillisecond);

}  // namespace
