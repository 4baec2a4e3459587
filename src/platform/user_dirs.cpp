/*
 * Resolves per-user and temporary folders from the environment at each call, with nothing cached.
 * The XDG lookups share one chain, from their own variable to HOME to the password database, and
 * only build paths: no folder is created or checked for existence.
 */
#include "platform/user_dirs.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace kestrino::platform {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> absolute_env_path(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    fs::path p{value};
    if (!p.is_absolute()) return std::nullopt;  // relative values are to be ignored (XDG)
    return p;
}

std::optional<fs::path> home_dir() {
    if (auto home = absolute_env_path("HOME")) return home;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when it knows no limit, hence the fixed size.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // A missing user is no error to getpwuid_r: it returns 0 and leaves `found` null. pw_dir
    // points into `buffer`, so the path must copy it before returning.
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

}  // namespace

std::optional<fs::path> user_data_dir() { return user_folder("XDG_DATA_HOME", fs::path{".local"} / "share"); }

std::optional<fs::path> user_cache_dir() { return user_folder("XDG_CACHE_HOME", ".cache"); }

fs::path system_temp_dir() {
    const char* value = std::getenv("TMPDIR");
    return value != nullptr && *value != '\0' ? fs::path{value} : fs::path{"/tmp"};
}

}  // namespace kestrino::platform
