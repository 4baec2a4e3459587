#include "core/app_paths.hpp"

#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>

#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/program_location.hpp"
#include "platform/user_dirs.hpp"

#include <charconv>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace kestrino::core {

namespace fs = std::filesystem;
using util::Error;
using util::Result;

namespace {

// Below the per-user folders the application has one folder of its own.
constexpr std::string_view kAppFolder = "kestrino";

// A run's temporary folder is "kestrino-<pid>"; one that a later run moved aside to remove it is
// "kestrino-<pid>.stale-<pid of the remover>".
constexpr std::string_view kTempPrefix = "kestrino-";
constexpr std::string_view kAsideMark = ".stale-";

struct TempDirName {
    long pid = 0;                 // of the run that made it
    std::optional<long> remover;  // of the run that moved it aside
};

// A process id as a run writes it: decimal, without sign or leading zeros.
std::optional<long> decimal_id(std::string_view text) {
    long value = 0;
    if (text.empty() || text.size() > 18 || text.front() < '1' || text.front() > '9') return std::nullopt;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<TempDirName> temp_dir_name(std::string_view name) {
    if (!name.starts_with(kTempPrefix)) return std::nullopt;
    name.remove_prefix(kTempPrefix.size());
    const auto mark = name.find(kAsideMark);
    const auto pid = decimal_id(name.substr(0, mark));
    if (!pid) return std::nullopt;
    if (mark == std::string_view::npos) return TempDirName{*pid, std::nullopt};
    const auto remover = decimal_id(name.substr(mark + kAsideMark.size()));
    if (!remover) return std::nullopt;
    return TempDirName{*pid, remover};
}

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

Result<platform::FolderClaim> claim_temp_dir(const AppPaths& paths) {
    auto claim = platform::FolderClaim::claim(paths.temp_dir);
    if (!claim) return creation_error(std::move(claim.error()), "temp", paths.temp_dir);
    return claim;
}

void remove_abandoned_temp_dirs(const AppPaths& paths, spdlog::logger& log, const util::CancellationToken& stop) {
    const fs::path parent = paths.temp_dir.parent_path();
    std::vector<fs::path> entries;  // listed first: the folder changes as they go
    std::error_code ec;
    for (fs::directory_iterator it{parent, ec}, end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
    if (ec) {
        log.warn("Failed to look for temporary folders of earlier runs in '{}': {}", parent.string(), ec.message());
        return;
    }
    const long self = platform::process_id();
    for (const auto& dir : entries) {
        if (stop.is_cancelled()) return;
        const auto name = temp_dir_name(dir.filename().native());
        if (!name || dir == paths.temp_dir) continue;
        // A run claims its folder for its whole life, so an unclaimed folder is left behind,
        // whichever process now has the id in its name; a folder without a claim (made by an
        // earlier build, or by a run that is only starting) goes only when no process has that id.
        // A folder that another run moved aside is that run's to remove while it runs.
        if (name->remover && platform::process_exists(*name->remover)) continue;
        const long maker = name->remover ? *name->remover : name->pid;
        const fs::path aside = parent / fmt::format("{}{}{}{}", kTempPrefix, name->pid, kAsideMark, self);
        auto moved = platform::move_unclaimed_folder(dir, aside, [maker] { return !platform::process_exists(maker); });
        if (moved && !*moved) continue;
        std::error_code removal;
        if (moved) fs::remove_all(aside, removal);
        if (!moved || removal)
            log.warn("Failed to remove temporary folder '{}' of an earlier run: {}", dir.string(),
                     moved ? removal.message() : moved.error().chain());
        else
            log.info("Removed temporary folder '{}' of an earlier run", dir.string());
    }
}

void remove_file_logged(const fs::path& file, spdlog::logger& log) {
    // Only a file is meant here: a folder under the name is refused, not removed.
    if (auto removed = platform::remove_file(file); !removed)
        log.error("Failed to remove '{}': {}", file.string(), removed.error().message());
}

}  // namespace kestrino::core
