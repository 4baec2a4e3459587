/*
 * Builds the error for a failed system call, adding its name and number as context.
 */
#include "platform/system_error.hpp"

#include <fmt/format.h>

namespace kestrino::platform {

util::Error system_call_error(std::string_view call, int err) {
    return util::Error::from_errno(err).context(fmt::format("{} failed with error code {}", call, err));
}

}  // namespace kestrino::platform
