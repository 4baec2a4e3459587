#pragma once

#include "platform/fs.hpp"
#include "util/error.hpp"

#include <filesystem>
#include <functional>

namespace kestrino::platform {

// A folder that a live process marks as its own: the process holds the lock of a file inside it
// (its claim file) for as long as it runs, and the system releases the lock when the process ends,
// however it ends. Another process can so tell a folder left behind from one in use, whichever
// process now has the id of the one that left it.
class FolderClaim {
public:
    // Creates `dir` (with missing parents) as a folder only the user can enter, or takes an
    // existing real folder of the user's own, and locks its claim file. A process that is moving
    // the folder aside as abandoned holds the lock for a moment; the claim then starts over with a
    // new folder of the same name. Fails when another live process keeps the claim.
    static util::Result<FolderClaim> claim(const std::filesystem::path& dir);

    FolderClaim(FolderClaim&&) noexcept = default;
    FolderClaim& operator=(FolderClaim&&) noexcept = default;

private:
    explicit FolderClaim(UniqueFd lock) noexcept : lock_{std::move(lock)} {}

    UniqueFd lock_;  // the locked claim file; closing it ends the claim
};

// Renames the folder `dir` to `aside` (a free name in the same parent folder) when no live process
// claims it: its claim file is not locked, or it has none and `maker_gone()` says that the process
// that made it has ended. `maker_gone` is asked while the folder cannot be claimed, so that a process
// that makes and claims a folder of that name meanwhile keeps a folder of its own. True when the
// folder was moved; false, with nothing changed, when it is claimed, is no real folder of the
// user's own, or has gone.
util::Result<bool> move_unclaimed_folder(const std::filesystem::path& dir, const std::filesystem::path& aside,
                                         const std::function<bool()>& maker_gone);

}  // namespace kestrino::platform
