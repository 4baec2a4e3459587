// Saves image messages from four threads without end, until it is killed. The crash test kills it
// in the middle of its saves and then checks what it left in the data folder.
//
// usage: storage_crash_helper <data folder>   (the images go to <data folder>/images)

#include "crash_image.hpp"
#include "image_message_builder.hpp"
#include "service/db/database.hpp"
#include "service/storage/image_saving.hpp"

#include <spdlog/logger.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
    using namespace kestrino::service;
    if (argc != 2) return 2;
    const std::filesystem::path data{argv[1]};
    auto log = std::make_shared<spdlog::logger>("storage", std::make_shared<spdlog::sinks::stderr_sink_mt>());
    auto conn = db::db_migrate(data / "db.sqlite3", *log);
    if (!conn) return 1;
    db::Database database{nullptr, std::move(*conn)};

    std::atomic<std::uint64_t> next{0};
    std::vector<std::thread> savers;
    for (int t = 0; t < 4; ++t) {
        savers.emplace_back([&] {
            for (;;) {
                const auto n = next++;
                const auto message = storage::test::image_message(
                    {.uuid = storage::test::crash_image_uuid(n), .data = storage::test::crash_image_bytes(n)});
                storage::storage_save_image(data / "images", database, message, *log).value();
            }
        });
    }
    for (auto& saver : savers) saver.join();
}
