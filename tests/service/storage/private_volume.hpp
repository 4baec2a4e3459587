#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

namespace kestrino::service::storage::test {

// A small tmpfs at `dir`, seen only by the calling thread and the threads it starts afterwards: the
// thread moves into a mount namespace of its own, so the volume goes with the process however it
// ends. Back in the first namespace when it goes, once those threads have ended.
class PrivateVolume {
public:
    PrivateVolume(const std::filesystem::path& dir, std::uint64_t bytes)
        : home_{::open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC)}, dir_{dir} {
        if (home_ < 0 || ::unshare(CLONE_NEWNS) != 0) return;
        // Nothing mounted here reaches the first namespace.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
        const auto options = "size=" + std::to_string(bytes);
        mounted_ = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~PrivateVolume() {
        if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
        if (home_ < 0) return;
        ::setns(home_, CLONE_NEWNS);
        ::close(home_);
    }
    PrivateVolume(const PrivateVolume&) = delete;
    PrivateVolume& operator=(const PrivateVolume&) = delete;

    // False where that is not allowed (no root).
    bool mounted() const noexcept { return mounted_; }

private:
    int home_ = -1;
    std::filesystem::path dir_;
    bool mounted_ = false;
};

}  // namespace kestrino::service::storage::test
