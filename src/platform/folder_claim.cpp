#include "platform/folder_claim.hpp"

#include "platform/system_error.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include <fmt/format.h>

namespace kestrino::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kClaimFile = ".claim";

// A mover holds a claim file's lock only between two system calls; a claim that keeps finding it
// locked for this long is held by a live process.
constexpr int kClaimAttempts = 1000;
constexpr std::chrono::milliseconds kClaimRetryPause{1};

// Whether the open file `fd` is the one that `path` names now.
bool names_open_file(const fs::path& path, int fd) {
    struct stat held {};
    struct stat named {};
    return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

// A claim file, opened with `flags`; nothing when the name does not exist (the folder
// has gone, or, with O_EXCL, the file exists).
util::Result<std::optional<UniqueFd>> open_claim_file(const fs::path& file, int flags) {
    const int fd = ::open(file.c_str(), flags | O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd >= 0) return std::optional<UniqueFd>{UniqueFd{fd}};
    const int err = errno;
    if (err == ENOENT || err == EEXIST) return std::optional<UniqueFd>{};
    return system_call_error(fmt::format("open of '{}'", file.string()), err);
}

}  // namespace

util::Result<FolderClaim> FolderClaim::claim(const fs::path& dir) {
    const fs::path file = dir / kClaimFile;
    for (int attempt = 0; attempt < kClaimAttempts; ++attempt) {
        if (auto made = create_private_dir(dir); !made) return made.error();
        auto opened = open_claim_file(file, O_CREAT);
        if (!opened) return opened.error();
        if (!*opened) continue;  // moved aside in between
        auto locked = try_lock_exclusive((*opened)->get());
        if (!locked) return locked.error();
        // Locked by a mover (or by a live process), or locked only after a mover took the folder
        // away: start over with the folder that the name gives now.
        if (*locked && names_open_file(file, (*opened)->get())) return FolderClaim{std::move(**opened)};
        if (!*locked) std::this_thread::sleep_for(kClaimRetryPause);
    }
    return util::Error{"the folder is claimed by another live process"};
}

util::Result<bool> move_unclaimed_folder(const fs::path& dir, const fs::path& aside,
                                         const std::function<bool()>& maker_gone) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
        const int err = errno;
        if (err == ENOENT) return false;
        return system_call_error(fmt::format("lstat of '{}'", dir.string()), err);
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;

    // A folder without a claim file gets one, locked here, so that nobody can claim the folder
    // while its maker is asked after.
    const fs::path file = dir / kClaimFile;
    auto opened = open_claim_file(file, O_CREAT | O_EXCL);
    if (!opened) return opened.error();
    const bool marked_here = opened->has_value();
    if (!marked_here) {
        opened = open_claim_file(file, 0);
        if (!opened) return opened.error();
        if (!*opened) return false;  // gone meanwhile
    }
    const int fd = (*opened)->get();
    auto locked = try_lock_exclusive(fd);
    if (!locked) return locked.error();
    if (!*locked || !names_open_file(file, fd)) return false;
    if (marked_here && !maker_gone()) {
        // Left as its maker has it: a process that does not claim its folders, or one that will.
        ::unlink(file.c_str());
        return false;
    }
    if (::rename(dir.c_str(), aside.c_str()) != 0) {
        const int err = errno;
        return system_call_error(fmt::format("rename of '{}' to '{}'", dir.string(), aside.string()), err);
    }
    return true;  // the lock goes with the descriptor, after the rename
}

}  // namespace kestrino::platform
