#pragma once

#include "util/error.hpp"

#include <filesystem>

namespace kestrino::platform {

// The file whose lock marks the running hub: in $XDG_RUNTIME_DIR (private to the user's session)
// when that names an absolute folder, otherwise in `fallback_dir`.
std::filesystem::path single_instance_lock_path(const std::filesystem::path& fallback_dir);

// Holds the exclusive lock that allows one hub per user session. The lock belongs to the open file,
// so it is released when the guard is destroyed or, whatever happens, when the process ends.
class SingleInstanceGuard {
public:
    enum class State {
        acquired,         // this process is the only hub and holds the lock
        already_running,  // another process holds the lock; this guard holds nothing
    };

    // Opens (creating it if needed) the lock file of `single_instance_lock_path(fallback_dir)` and
    // tries to lock it without waiting. An error means the check itself could not be made.
    static util::Result<SingleInstanceGuard> acquire(const std::filesystem::path& fallback_dir);

    SingleInstanceGuard(SingleInstanceGuard&& other) noexcept;
    SingleInstanceGuard& operator=(SingleInstanceGuard&& other) noexcept;
    SingleInstanceGuard(const SingleInstanceGuard&) = delete;
    SingleInstanceGuard& operator=(const SingleInstanceGuard&) = delete;
    ~SingleInstanceGuard();

    State state() const noexcept { return fd_ >= 0 ? State::acquired : State::already_running; }

private:
    explicit SingleInstanceGuard(int fd) noexcept : fd_{fd} {}

    int fd_ = -1;  // the locked file, or -1 when another process holds the lock
};

}  // namespace kestrino::platform
