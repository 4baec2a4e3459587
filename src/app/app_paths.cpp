/*
 * Works out where the hub keeps its files, creates most of those folders and removes the temporary
 * one. app_paths_new only computes paths from the environment, the password database, the working
 * directory and the process id; it touches no folder. app_paths_create_dirs takes that record and
 * must succeed before code relies on the folders being there. The file path helpers join a name to
 * a folder from the same record, without checking that anything exists. The two removal functions
 * report failures to the log instead of returning them.
 */
#include "app/app_paths.hpp"

#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrino::app {

namespace fs = std::filesystem;
using util::Error;
using util::Result;

namespace {

// Below the per-user folders the application has one folder of its own.
constexpr std::string_view kAppFolder = "kestrino";

std::optional<fs::path> absolute_env_path(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    fs::path p{value};
    if (!p.is_absolute()) return std::nullopt;  // relative values are to be ignored (XDG)
    return p;
}

// HOME wins; without a usable one, the home folder comes from the password entry of the effective
// user. Gives nullopt when neither yields a folder.
std::optional<fs::path> home_dir() {
    if (auto home = absolute_env_path("HOME")) return home;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when the system states no limit, so a fixed size stands in.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // getpwuid_r returns 0 even when the user has no entry, and then leaves `found` null: both
    // have to be tested. The strings of `entry` point into `buffer`, so the path must be built
    // before this function returns.
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        found->pw_dir == nullptr || *found->pw_dir == '\0')
        return std::nullopt;
    return fs::path{found->pw_dir};
}

// The per-user folder named by `variable`, else `fallback` below the home folder.
std::optional<fs::path> user_folder(const char* variable, const fs::path& fallback) {
    if (auto dir = absolute_env_path(variable)) return dir;
    if (auto home = home_dir()) return *home / fallback;
    return std::nullopt;
}

fs::path system_temp_dir() {
    const char* value = std::getenv("TMPDIR");
    return value != nullptr && *value != '\0' ? fs::path{value} : fs::path{"/tmp"};
}

Error creation_error(Error cause, std::string_view label, const fs::path& dir) {
    return std::move(cause).context(fmt::format("Failed to create {} directory '{}'", label, dir.string()));
}

Result<void> create_dir(const fs::path& dir, std::string_view label) {
    std::error_code ec;
    // A folder that already exists is no error here, so a second start passes.
    fs::create_directories(dir, ec);
    if (ec) return creation_error(Error::from_system(ec), label, dir);
    return {};
}

// Another user could otherwise prepare the predictable name in a shared temporary folder (a link
// or a folder of theirs) and read or replace what the hub writes there.
Result<void> create_private_dir(const fs::path& dir) {
    std::error_code ec;
    // Only the parents are made this way. The last folder goes through mkdir, which fails with
    // EEXIST instead of silently accepting what is already there.
    fs::create_directories(dir.parent_path(), ec);
    if (ec) return Error::from_system(ec);
    if (::mkdir(dir.c_str(), 0700) == 0) return {};
    if (const int err = errno; err != EEXIST) return Error::from_errno(err);

    struct stat st {};
    // lstat looks at the link itself; stat would follow it and report the target, and the link
    // test below could never match.
    if (::lstat(dir.c_str(), &st) != 0) return Error::from_errno(errno);
    if (S_ISLNK(st.st_mode)) return Error{"the path exists and is a symbolic link, not a directory"};
    if (!S_ISDIR(st.st_mode)) return Error{"the path exists and is not a directory"};
    if (st.st_uid != ::geteuid())
        return Error{fmt::format("the directory exists and belongs to another user (uid {})", st.st_uid)};
    return {};
}

// An unlisted format is not refused: its file simply ends in ".unknown".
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
    const auto roaming = user_folder("XDG_DATA_HOME", fs::path{".local"} / "share");
    const auto local = user_folder("XDG_CACHE_HOME", ".cache");
    if (!roaming || !local) return Error{"Failed to get application paths"};

    std::error_code ec;
    // The working directory is read once, so the paths built from it stay the same if the process
    // changes directory later.
    const fs::path cwd = fs::current_path(ec);
    if (ec) return Error::from_system(ec).context("Failed to get current directory");

    AppPaths p;
    // ".." stays as written: the web root and the translations lie beside the working directory.
    p.www_dir = cwd / ".." / "www" / "vantrel";
    p.translations_dir = cwd / ".." / "translations_json";
    // With XDG_DATA_HOME unset and HOME=/home/u this is /home/u/.local/share/kestrino/data. The
    // models follow the cache variable instead: /home/u/.cache/kestrino/cache/models.
    p.data_dir = *roaming / kAppFolder / "data";
    p.images_dir = p.data_dir / "images";
    p.backups_dir = p.data_dir / "backups";
    p.models_dir = *local / kAppFolder / "cache" / "models";
    p.logs_dir = p.data_dir / "logs";
    p.config_file = p.data_dir / "config.json";
    p.db_file = p.data_dir / "db.sqlite3";
    p.cookies_file = p.data_dir / "cookies.jsonl";
    // The process id keeps hubs that run at the same time apart: process 4211 without TMPDIR gets
    // /tmp/kestrino-4211.
    p.temp_dir = system_temp_dir() / fmt::format("kestrino-{}", ::getpid());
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
    // Stops at the first failure and leaves the folders made so far. Parents are created as
    // needed, so the order mainly decides which label an error carries.
    for (const auto& [dir, label] : kInOrder)
        if (auto r = create_dir(*dir, label); !r) return r;
    if (auto r = create_private_dir(paths.temp_dir); !r)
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
    // A folder that is already gone sets no error, so nothing is logged for it.
    fs::remove_all(paths.temp_dir, ec);
    if (ec) log.error("Failed to delete temp directory: {}", ec.message());
}

void remove_file_logged(const fs::path& file, spdlog::logger& log) {
    // unlink, unlike std::filesystem::remove, refuses folders: only a file is meant here.
    if (::unlink(file.c_str()) != 0) {
        // errno is copied first, since the formatting and logging calls may change it. A missing
        // file is logged as well.
        const int err = errno;
        log.error("Failed to remove '{}': {}", file.string(), std::generic_category().message(err));
    }
}

}  // namespace kestrino::app
