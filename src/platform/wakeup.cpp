#include "platform/wakeup.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace kestrino::platform {

util::Result<Wakeup> Wakeup::create() {
    // Non-blocking: a signal never waits, even with the counter full.
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return util::Error::from_errno(errno, util::ErrorKind::io);
    return Wakeup{UniqueFd{fd}};
}

void Wakeup::signal() const noexcept {
    const std::uint64_t one = 1;
    // A full counter already wakes the poller; nothing else can fail here.
    [[maybe_unused]] const auto written = ::write(fd_.get(), &one, sizeof one);
}

}  // namespace kestrino::platform
