#pragma once

#include "core/app_paths.hpp"

#include <filesystem>

namespace kestrino::test {

// Every application path below one test folder, laid out like the real ones.
inline core::AppPaths app_paths_under(const std::filesystem::path& root) {
    const auto data = root / "data";
    return core::AppPaths{
        .www_dir = root / "www",
        .translations_dir = root / "translations",
        .data_dir = data,
        .images_dir = data / "images",
        .backups_dir = data / "backups",
        .models_dir = root / "models",
        .logs_dir = data / "logs",
        .config_file = data / "config.json",
        .db_file = data / "db.sqlite3",
        .cookies_file = data / "cookies.jsonl",
        .temp_dir = root / "tmp",
        .temp_db_file = root / "tmp/db.sqlite3",
    };
}

}  // namespace kestrino::test
