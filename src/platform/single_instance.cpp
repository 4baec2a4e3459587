#include "platform/single_instance.hpp"

#include "platform/fs.hpp"
#include "platform/system_error.hpp"

#include <fcntl.h>

#include <cerrno>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace kestrino::platform {

namespace {

constexpr std::string_view kLockFileName = "kestrino_single_instance.lock";

}  // namespace

util::Result<SingleInstanceGuard> SingleInstanceGuard::acquire(const std::filesystem::path& data_dir) {
    const auto path = data_dir / kLockFileName;
    // Close-on-exec keeps programs that the hub starts (the browser) from inheriting the lock and
    // holding it after the hub has ended.
    UniqueFd file{::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)};
    if (!file) {
        const int err = errno;
        return system_call_error(fmt::format("open of '{}'", path.string()), err);
    }
    auto locked = try_lock_exclusive(file.get());
    if (!locked) return locked.error();
    return *locked ? SingleInstanceGuard{std::move(file)} : SingleInstanceGuard{UniqueFd{}};
}

}  // namespace kestrino::platform
