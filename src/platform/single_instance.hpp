#pragma once

#include "platform/fs.hpp"
#include "util/error.hpp"

#include <filesystem>
#include <utility>

namespace kestrino::platform {

// Holds the exclusive lock that allows one hub per data folder. The lock lies in the data folder
// itself, not in a folder of the session ($XDG_RUNTIME_DIR), which a hub started from cron or su
// lacks or has another of: every hub of that folder takes the same lock, whatever its environment.
// The lock belongs to the open file, so it is released when the guard is destroyed or, whatever
// happens, when the process ends.
class SingleInstanceGuard {
public:
    enum class State {
        acquired,         // this process is the only hub and holds the lock
        already_running,  // another process holds the lock; this guard holds nothing
    };

    // Opens (creating it if needed) the lock file in `data_dir` and tries to lock it without
    // waiting. An error means the check itself could not be made.
    static util::Result<SingleInstanceGuard> acquire(const std::filesystem::path& data_dir);

    State state() const noexcept { return lock_ ? State::acquired : State::already_running; }

private:
    explicit SingleInstanceGuard(UniqueFd lock) noexcept : lock_{std::move(lock)} {}

    UniqueFd lock_;  // the locked file, or none when another process holds the lock
};

}  // namespace kestrino::platform
