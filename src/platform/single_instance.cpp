#include "platform/single_instance.hpp"

#include "platform/system_error.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace kestrino::platform {

namespace {

constexpr std::string_view kLockFileName = "kestrino_single_instance.lock";

}  // namespace

std::filesystem::path single_instance_lock_path(const std::filesystem::path& fallback_dir) {
    // Relative values are invalid by the XDG base directory rules and are ignored like unset ones.
    const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
    if (runtime_dir != nullptr && std::filesystem::path{runtime_dir}.is_absolute())
        return std::filesystem::path{runtime_dir} / kLockFileName;
    return fallback_dir / kLockFileName;
}

util::Result<SingleInstanceGuard> SingleInstanceGuard::acquire(const std::filesystem::path& fallback_dir) {
    const auto path = single_instance_lock_path(fallback_dir);
    // Close-on-exec keeps programs that the hub starts (the browser) from inheriting the lock and
    // holding it after the hub has ended.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int err = errno;
        return system_call_error(fmt::format("open of '{}'", path.string()), err);
    }
    int rc = 0;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return SingleInstanceGuard{fd};

    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return SingleInstanceGuard{-1};
    return system_call_error("flock", err);
}

SingleInstanceGuard::SingleInstanceGuard(SingleInstanceGuard&& other) noexcept
    : fd_{std::exchange(other.fd_, -1)} {}

SingleInstanceGuard& SingleInstanceGuard::operator=(SingleInstanceGuard&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

SingleInstanceGuard::~SingleInstanceGuard() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace kestrino::platform
