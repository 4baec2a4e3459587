#include "core/app_paths.hpp"

#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>

#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/program_location.hpp"
#include "platform/user_dirs.hpp"

#include <optional>
#include <string_view>
#include <utility>

namespace kestrino::core {

namespace fs = std::filesystem;
using util::Error;
using util::Result;

namespace {

// Below the per-user folders the application has one folder of its own.
constexpr std::string_view kAppFolder = "kestrino";

Error creation_error(Error cause, std::string_view label, const fs::path& dir) {
    return std::move(cause).context(fmt::format("Failed to create {} directory '{}'", label, dir.string()));
}

// The folders hold images, the database and the session cookies: only the user may enter them.
Result<void> create_dir(const fs::path& dir, std::string_view label) {
    if (auto r = platform::create_dirs_private(dir); !r) return creation_error(std::move(r.error()), label, dir);
    return {};
}

// The folder that holds the web root and the translations, found from the program's own folder
// (a launcher starts the program in the home folder): `<prefix>/share/kestrino` when the program
// is installed as `<prefix>/bin/kestrino`, else the folder above the program's, as in the build
// tree. The program's folder holds no link (the system resolves it), so the folder above it is
// written without "..", as the log shows it.
fs::path shared_files_dir(const fs::path& program_dir) {
    const fs::path above = program_dir.parent_path();
    const fs::path installed = above / "share" / kAppFolder;
    std::error_code ec;
    return fs::is_directory(installed, ec) ? installed : above;
}

std::string_view image_extension(int data_format) {
    switch (data_format) {
    case 0: return "png";
    case 1: return "bmp";
    case 2: return "jpg";
    default: return "unknown";
    }
}

}  // namespace

Result<AppPaths> app_paths_new() {
    const auto roaming = platform::user_data_dir();
    const auto local = platform::user_cache_dir();
    if (!roaming || !local) return Error{"Failed to get application paths"};

    auto program = platform::program_dir();
    if (!program) return std::move(program.error()).context("Failed to get the program's folder");

    AppPaths p;
    const fs::path shared = shared_files_dir(*program);
    p.www_dir = shared / "www" / "vantrel";
    p.translations_dir = shared / "translations_json";
    p.data_dir = *roaming / kAppFolder / "data";
    p.images_dir = p.data_dir / "images";
    p.backups_dir = p.data_dir / "backups";
    p.models_dir = *local / kAppFolder / "cache" / "models";
    p.logs_dir = p.data_dir / "logs";
    p.config_file = p.data_dir / "config.json";
    p.db_file = p.data_dir / "db.sqlite3";
    p.cookies_file = p.data_dir / "cookies.jsonl";
    p.temp_dir = platform::system_temp_dir() / fmt::format("kestrino-{}", platform::process_id());
    p.temp_db_file = p.temp_dir / "db.sqlite3";
    return p;
}

Result<void> app_paths_create_dirs(const AppPaths& paths) {
    const std::pair<const fs::path*, std::string_view> kInOrder[] = {
        {&paths.data_dir, "data"},
        {&paths.images_dir, "image"},
        {&paths.backups_dir, "backup"},
        {&paths.models_dir, "model"},
    };
    for (const auto& [dir, label] : kInOrder)
        if (auto r = create_dir(*dir, label); !r) return r;
    if (auto r = platform::create_private_dir(paths.temp_dir); !r)
        return creation_error(std::move(r.error()), "temp", paths.temp_dir);
    return {};
}

fs::path image_file_path(const AppPaths& paths, const boost::uuids::uuid& id, int data_format) {
    return paths.images_dir / fmt::format("{}.{}", boost::uuids::to_string(id), image_extension(data_format));
}

fs::path model_file_path(const AppPaths& paths, const boost::uuids::uuid& id) {
    return paths.models_dir / fmt::format("{}.m3m", boost::uuids::to_string(id));
}

fs::path temp_archive_path(const AppPaths& paths, const boost::uuids::uuid& id) {
    return paths.temp_dir / fmt::format("kestrino_{}.zip", boost::uuids::to_string(id));
}

void remove_temp_dir(const AppPaths& paths, spdlog::logger& log) {
    std::error_code ec;
    fs::remove_all(paths.temp_dir, ec);
    if (ec) log.error("Failed to delete temp directory: {}", ec.message());
}

void remove_file_logged(const fs::path& file, spdlog::logger& log) {
    // Only a file is meant here: a folder under the name is refused, not removed.
    if (auto removed = platform::remove_file(file); !removed)
        log.error("Failed to remove '{}': {}", file.string(), removed.error().message());
}

}  // namespace kestrino::core
